/*
 * Decides for each pair of shapes whether the scene keeps it and what it reports. A shape's two
 * 64-bit masks are packed into four 32-bit filter words when the shape is set up, and unpacked
 * again when a pair is judged. The shader suppresses pairs that do not match, passes marked ones
 * to the callback and answers the others itself. Shader and callback share kept_pair_flags, so a
 * pair gets the same flags by either way.
 */
#include "physics/physics_filter.h"

#include "physics/physics_properties.h"

namespace korvalin {

namespace {

// Low half first: bit 62 of mask_a becomes bit 30 of word1, and the same bit of mask_b lands in
// word3. filter_of has to undo exactly this layout.
physx::FilterData filter_data(u64 mask_a, u64 mask_b) {
    return {u32(mask_a), u32(mask_a >> 32), u32(mask_b), u32(mask_b >> 32)};
}

// The high word is widened before the shift; a 32-bit value cannot be shifted by 32.
CollisionFilter filter_of(const physx::FilterData& data) {
    return {u64(data.word1) << 32 | data.word0, u64(data.word3) << 32 | data.word2};
}

physx::PairFlags kept_pair_flags(physx::FilterObjectAttributes attributes0,
                                 const CollisionFilter& filter0,
                                 physx::FilterObjectAttributes attributes1,
                                 const CollisionFilter& filter1) {
    physx::PairFlags flags = 0;
    // Either shape is enough here, while contact response below needs the bit in both masks.
    if ((filter0.mask_a | filter1.mask_a) & swept_bit)
        flags |= physx::pair_flag_swept_integration_linear;
    constexpr physx::PairFlags touches = physx::pair_flag_notify_touch_found |
                                         physx::pair_flag_notify_touch_persists |
                                         physx::pair_flag_notify_touch_lost;
    // Returns before contact points and resolving are added: a trigger reports touches but does
    // not push anything.
    if ((attributes0 | attributes1) & physx::filter_object_trigger)
        return flags | touches;
    flags |= touches | physx::pair_flag_notify_contact_points;
    if (filter0.mask_a & filter1.mask_a & contact_response_bit)
        flags |= physx::pair_flag_resolve_contacts;
    return flags;
}

} // namespace

physx::FilterFlags physics_filter_shader(physx::FilterObjectAttributes attributes0,
                                         physx::FilterData data0,
                                         physx::FilterObjectAttributes attributes1,
                                         physx::FilterData data1, physx::PairFlags& pair_flags,
                                         const void*, u32) {
    CollisionFilter filter0 = filter_of(data0);
    CollisionFilter filter1 = filter_of(data1);
    if (!collision_filters_match(filter0, filter1))
        return physx::filter_flag_suppress;
    // pair_flags is left alone on this path; pair_found fills it in.
    if ((filter0.mask_b | filter1.mask_b) & filter_callback_bit)
        return physx::filter_flag_callback;
    pair_flags = kept_pair_flags(attributes0, filter0, attributes1, filter1);
    return 0;
}

// Does not test the filters for a match again, since the shader has already suppressed the pairs
// that fail it.
physx::FilterFlags PhysicsFilterCallback::pair_found(u32, physx::FilterObjectAttributes attributes0,
                                                     physx::FilterData data0,
                                                     const physx::RigidActor*, const physx::Shape*,
                                                     physx::FilterObjectAttributes attributes1,
                                                     physx::FilterData data1,
                                                     const physx::RigidActor*, const physx::Shape*,
                                                     physx::PairFlags& pair_flags) {
    pair_flags = kept_pair_flags(attributes0, filter_of(data0), attributes1, filter_of(data1));
    return 0;
}

physx::FilterData shape_query_filter_data(const CollisionFilter& filter) {
    return filter_data(filter.mask_a, filter.mask_b);
}

physx::FilterData shape_simulation_filter_data(const CollisionFilter& filter, u32 template_flags) {
    // The flag bits are cleared first and then set from the template, so a bit that happens to be
    // in the collision filter cannot turn on response or sweeping.
    u64 mask_a = filter.mask_a & ~collision_flag_bits;
    if (!(template_flags & shape_template_no_contact_response))
        mask_a |= contact_response_bit;
    if (template_flags & shape_template_swept)
        mask_a |= swept_bit;
    // With the callback bit removed, pairs of shapes whose words were built here are answered in
    // the shader itself.
    return filter_data(mask_a, filter.mask_b & ~filter_callback_bit);
}

} // namespace korvalin
