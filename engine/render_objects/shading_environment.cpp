/*
 * Keeps one block of variable values on the game side and pushes it to the render side on request.
 * Binding a resource replaces the twin and the material clones, fills the block from the "default"
 * context and applies it. After that, blends and setters alter only the block, and apply sends it
 * out as a whole, into the clones and as constants. Variables are found through the resource's
 * offsets into the block, and its load has already checked those offsets and indices. Messages are
 * posted only while the link has a handle and a stream.
 */
#include "render_objects/shading_environment.h"

#include "foundation/text/id_hash.h"
#include "render_objects/shading_environment_resource.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/twins/render_shading_environment.h"
#include "renderer/twins/shading_environment_messages.h"
#include "renderer/world/render_world.h"
#include "resource/resource_manager.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

namespace {

// The static hashes the name once, on the first call.
u32 default_context() {
    static const u32 name = IdHash32("default").id;
    return name;
}

// Floats per element of the blended value types; 0 for the others.
u32 blend_floats(u32 type) {
    // Types 5 to 9 repeat the float counts of types 0 to 4, so type 3 and type 8 both give 4. A
    // result of 0 tells blend_context that the type cannot be interpolated.
    constexpr u8 floats[] = {1, 2, 3, 4, 16, 1, 2, 3, 4, 16};
    return type < 10 ? floats[type] : 0;
}

} // namespace

// Both arrays draw on the allocator member, which is declared before them and so is built first
// and destroyed last.
ShadingEnvironment::ShadingEnvironment(Allocator& backing)
    : allocator("ShadingEnvironment", backing), values(allocator), materials(allocator) {}

ShadingEnvironment::~ShadingEnvironment() {
    // The script handle is retired and the tag cleared before anything is freed.
    retire_script_handle(script_handle);
    tag = 0;
    free_clones();
}

void ShadingEnvironment::free_clones() {
    for (MaterialEntry& entry : materials) {
        // Each clone was built in memory from this allocator, so it must go back to the same one.
        // Clearing the array afterwards lets set_resource fill it again without keeping dangling
        // pointers.
        entry.clone->release();
        delete_object(allocator, entry.clone);
    }
    materials.clear();
}

template <class Body>
void ShadingEnvironment::post(u32 kind, const Body& body, const void* tail, u32 tail_size) {
    // Without a writer the handle stays 0xFFFFFFFF, so the callers need no check of their own and
    // the game-side block still works.
    if (link.handle == 0xFFFFFFFFu || !link.stream || !*link.stream)
        return;
    write_reflection_message((*link.stream)->update_buffer(0), kind,
                             render_object_type_ids[render_type_shading_environment], link.handle,
                             body, tail, tail_size);
}

void ShadingEnvironment::set_resource(const ShadingEnvironmentResource* bound,
                                      StateReflectionWriter* writer, ResourceManager* resources) {
    // A null resource leaves the current binding as it was, twin and clones included.
    if (!bound)
        return;
    resource = bound;
    writer_ = writer;
    if (writer && link.handle != 0xFFFFFFFFu)
        RenderWorld::destroy_object(*writer, link.handle);
    // Cleared even when there is no writer, so that post does not address the twin just destroyed.
    link.handle = 0xFFFFFFFFu;
    if (writer) {
        RenderWorld::register_object(*writer, link, [&](Allocator& twins) {
            return make_object<RenderShadingEnvironment>(twins, bound->variables,
                                                         bound->shader_constants.data(),
                                                         bound->shader_constants.size(), twins);
        });
    }

    // The previous clones' twins go with them, or the render side would keep them for good.
    for (const MaterialEntry& entry : materials) {
        if (writer && entry.clone->link.handle != 0xFFFFFFFFu)
            RenderWorld::destroy_object(*writer, entry.clone->link.handle);
    }
    free_clones();
    const auto* found =
        resources ? resources->get<MaterialManager>(bound->material_resource) : nullptr;
    const auto* manager = resource_present(found) ? found : nullptr;
    if (manager) {
        for (const MaterialRecord& record : manager->materials()) {
            // Only materials with a default instance can be cloned; the others get no entry, and
            // material() gives null for them.
            if (!record.default_instance)
                continue;
            void* memory = allocator.allocate(sizeof(Material), alignof(Material)).pointer;
            if (!memory)
                continue;
            Material* clone = Material::clone(memory, allocator, *record.default_instance);
            u32 count = materials.size();
            materials.push_back({record.name, clone});
            // An unchanged size means that push_back found no memory. Nothing would own the clone
            // then, so it is freed here.
            if (materials.size() == count) {
                clone->release();
                delete_object(allocator, clone);
            }
        }
    }
    // material() searches by bisection and needs this order. A stable sort keeps equal names in
    // the manager's order, so the first of them is the one found.
    std::stable_sort(
        materials.begin(), materials.begin() + materials.size(),
        [](const MaterialEntry& a, const MaterialEntry& b) { return a.name < b.name; });
    // The clones' twins are created before the pairs are built, because the pairs carry the
    // clones' link handles.
    if (writer) {
        for (MaterialEntry& entry : materials)
            RenderWorld::create_object(*writer, *entry.clone);
    }
    PodArray<ShadingEnvironmentMaterialPair> pairs(allocator);
    // If the pair list finds no memory, only its message is left out; the clones and the values
    // are still set up.
    if (pairs.resize(materials.size())) {
        for (u32 i = 0; i < materials.size(); ++i)
            pairs[i] = {materials[i].name, materials[i].clone->link.handle};
        post(shading_environment_materials,
             ShadingEnvironmentMaterials{0, shading_environment_pairs_offset, pairs.size()},
             pairs.data(), pairs.size() * u32(sizeof(ShadingEnvironmentMaterialPair)));
    }

    reset_to_default();
    apply();
}

void ShadingEnvironment::unregister() {
    if (!writer_)
        return;
    // The clones' twins go before the environment's own. With the handle cleared at the end, a
    // later apply posts nothing.
    for (const MaterialEntry& entry : materials) {
        if (entry.clone->link.handle != 0xFFFFFFFFu)
            RenderWorld::destroy_object(*writer_, entry.clone->link.handle);
    }
    if (link.handle != 0xFFFFFFFFu)
        RenderWorld::destroy_object(*writer_, link.handle);
    link.handle = 0xFFFFFFFFu;
}

void ShadingEnvironment::reset_to_default() {
    const ShadingEnvironmentContext* context =
        resource ? resource->find_context(default_context()) : nullptr;
    // The block takes its size from the "default" context. Without that context, or without
    // memory, the function returns before copying anything.
    if (!context || !values.resize(context->values.size()) || values.empty())
        return;
    std::memcpy(values.data(), context->values.data(), context->values.size());
}

void ShadingEnvironment::update() {
    reset_to_default();
    // Blending "default" over its own values gives them back, apart from rounding: with b = 0.25 a
    // value of 3 becomes 0.75 + 2.25 = 3.
    blend_context(default_context(), 1.0f);
    apply();
}

void ShadingEnvironment::blend(const ShadingBlend* pairs, u32 count) {
    reset_to_default();
    // Each context is mixed over the result of those before it, so order matters and weights are
    // neither summed nor normalised. From 0 with factors of 1, blending 10 and then 20 at weight
    // 0.5 gives 5, then 12.5; the other order gives 10, then 10.
    for (u32 i = 0; i < count; ++i)
        blend_context(pairs[i].context, pairs[i].weight);
}

void ShadingEnvironment::blend_context(u32 name, f32 weight) {
    const ShadingEnvironmentContext* context = resource ? resource->find_context(name) : nullptr;
    if (!context)
        return;
    for (u32 i = 0; i < resource->variables.size(); ++i) {
        const ShaderVariable& variable = resource->variables[i];
        // factors runs parallel to the resource's variables, so a context can weigh each variable
        // differently. A factor of 0 leaves the variable untouched whatever the weight.
        f32 b = weight * context->factors[i];
        if (b == 0.0f || variable.offset == shading_no_storage || variable.count == 0)
            continue;
        // All contexts share one layout, so the same offset serves the block and the context's
        // values.
        u8* target = values.data() + variable.offset;
        const u8* source = context->values.data() + variable.offset;
        if (u32 floats = blend_floats(variable.type)) {
            // A linear mix per float. Weight 0.5 and factor 0.5 give b = 0.25, so a current 8 and
            // a context value of 4 become 1 + 6 = 7. b is not clamped.
            f32 keep = 1.0f - b;
            for (u32 k = 0; k < floats * variable.count; ++k) {
                f32 from, to;
                // memcpy moves the floats because the block is raw bytes and offsets are not
                // checked for alignment.
                std::memcpy(&from, source + 4 * k, 4);
                std::memcpy(&to, target + 4 * k, 4);
                to = b * from + keep * to;
                std::memcpy(target + 4 * k, &to, 4);
            }
        } else if (variable.type == shading_variable_resource && b > 0.5f) {
            // A resource reference cannot be mixed, so the context's elements of 16 bytes replace
            // the current ones whole once b passes one half; at exactly 0.5 the current ones stay.
            std::memcpy(target, source, 16 * u64(variable.count));
        }
    }
}

void ShadingEnvironment::apply() {
    if (!resource)
        return;
    // The whole block is sent every time, not just the variables that changed.
    post(shading_environment_values,
         ShadingEnvironmentValues{shading_environment_values_offset, values.size()}, values.data(),
         values.size());

    for (const ShadingEnvironmentLink& entry : resource->material_variables) {
        Material* clone = material(entry.material);
        const ShaderVariable& variable = resource->variables[entry.variable];
        if (!clone || variable.offset == shading_no_storage || variable.count == 0)
            continue;
        f32 v[4] = {};
        // At most 16 bytes are taken, and v starts as zeros, so a short variable leaves the rest 0
        // and an array passes on its first element only. Types above 3 set no parameter below.
        std::memcpy(v, values.data() + variable.offset,
                    std::min<u32>(16, shading_element_size(variable.type) * variable.count));
        switch (variable.type) {
        case 0:
            clone->set_scalar(entry.parameter, v[0]);
            break;
        case 1:
            clone->set_vector2(entry.parameter, v[0], v[1]);
            break;
        case 2:
            clone->set_vector3(entry.parameter, v[0], v[1], v[2]);
            break;
        case 3:
            clone->set_vector4(entry.parameter, v[0], v[1], v[2], v[3]);
            break;
        default:
            break;
        }
    }

    for (const ShadingEnvironmentExport& entry : resource->shader_constants) {
        const ShaderVariable& variable = resource->variables[entry.variable];
        if (variable.offset == shading_no_storage)
            continue;
        // An export sends all its elements, so the size covers the full count. The flag after the
        // slot is 0 for a resource reference and 1 for plain values.
        u32 size = shading_element_size(variable.type) * variable.count;
        ShadingEnvironmentConstant constant{shading_environment_constant_offset,
                                            size,
                                            entry.slot,
                                            u8(variable.type == shading_variable_resource ? 0 : 1),
                                            {}};
        post(shading_environment_constant, constant, values.data() + variable.offset, size);
    }
}

// size is set only once the variable is known to have storage, so callers start it at 0. The
// bounds test also covers an empty block, as before the first binding or after a failed resize.
u8* ShadingEnvironment::storage(u32 name, u32& size) const {
    const ShaderVariable* variable = resource ? resource->find_variable(name) : nullptr;
    if (!variable || variable->offset == shading_no_storage)
        return nullptr;
    size = shading_element_size(variable->type) * variable->count;
    // The block is the "default" context's, inside which the load checked every variable.
    if (u64(variable->offset) + size > values.size())
        return nullptr;
    return const_cast<u8*>(values.data()) + variable->offset;
}

void ShadingEnvironment::set_scalar(u32 name, f32 value) {
    set_array_element(name, 0, 4, &value, 1);
}

void ShadingEnvironment::set_vector2(u32 name, f32 x, f32 y) {
    const f32 floats[2] = {x, y};
    set_array_element(name, 0, 8, floats, 2);
}

void ShadingEnvironment::set_vector3(u32 name, f32 x, f32 y, f32 z) {
    const f32 floats[3] = {x, y, z};
    set_array_element(name, 0, 12, floats, 3);
}

void ShadingEnvironment::set_vector4(u32 name, f32 x, f32 y, f32 z, f32 w) {
    const f32 floats[4] = {x, y, z, w};
    set_array_element(name, 0, 16, floats, 4);
}

f32 ShadingEnvironment::scalar(u32 name) const {
    f32 value = 0.0f;
    array_element(name, 0, 4, &value, 1);
    return value;
}

void ShadingEnvironment::vector2(u32 name, f32 out[2]) const {
    array_element(name, 0, 8, out, 2);
}

void ShadingEnvironment::vector3(u32 name, f32 out[3]) const {
    array_element(name, 0, 12, out, 3);
}

// Counts the declared elements even when the variable has no storage, so a count above 0 does not
// promise that a write will land.
u32 ShadingEnvironment::array_elements(u32 name) const {
    const ShaderVariable* variable = resource ? resource->find_variable(name) : nullptr;
    return variable ? variable->count : 0;
}

// The pointer leads into values, so a write through it reaches the render side only at the next
// apply, and a binding that resizes the block can invalidate it.
u8* ShadingEnvironment::variable_data(u32 name) {
    u32 size = 0;
    return storage(name, size);
}

void ShadingEnvironment::set_array_element(u32 name, u32 index, u32 element_bytes,
                                           const f32* floats, u32 count) {
    u32 size = 0;
    u8* at = storage(name, size);
    // Computed in 64 bits so that a large index cannot wrap round to a small offset.
    u64 begin = u64(index) * element_bytes;
    if (!at || index >= array_elements(name) || begin >= size)
        return;
    // The copy is cut at the end of the variable. A vector4 written to 12 bytes of storage loses
    // w, and 8-byte elements over three 4-byte ones write only 4 bytes at index 1.
    std::memcpy(at + begin, floats, std::min<u64>(u64(count) * 4, size - begin));
}

void ShadingEnvironment::array_element(u32 name, u32 index, u32 element_bytes, f32* out,
                                       u32 count) const {
    // out is zeroed first, so a missing variable reads 0 and a short one leaves zeros after what
    // it holds.
    std::fill(out, out + count, 0.0f);
    u32 size = 0;
    const u8* at = storage(name, size);
    u64 begin = u64(index) * element_bytes;
    if (!at || index >= array_elements(name) || begin >= size)
        return;
    std::memcpy(out, at + begin, std::min<u64>(u64(count) * 4, size - begin));
}

// lower_bound gives the first entry not below name, which may be a different material, hence the
// comparison before its clone is returned.
Material* ShadingEnvironment::material(u32 name) const {
    const MaterialEntry* end = materials.begin() + materials.size();
    const MaterialEntry* found =
        std::lower_bound(materials.begin(), end, name,
                         [](const MaterialEntry& entry, u32 key) { return entry.name < key; });
    return found != end && found->name == name ? found->clone : nullptr;
}

} // namespace korvalin
