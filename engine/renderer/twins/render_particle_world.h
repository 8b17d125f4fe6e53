// RenderParticleWorld: what the render world needs of a world's render-side particle world. The
// particles library implements it and builds it; the renderer only calls it, so it never includes
// particle code: effect instances are opaque to it.
//
// Made by the game side in the render world's allocator, deleted by the render world; render
// thread and its jobs only. Nothing fails.
#pragma once

#include "renderer/core/render_object.h"
#include "renderer/twins/cullable_objects.h"

namespace korvalin {

class RenderCamera;
class RenderContext;
class RenderDevice;
class RenderResourceSet;
class RenderWorld;
class ShaderConstantSet;
struct ParticleEffectInstance;
class RenderLight;

// What the render world passes through to the per-object shader data of a particle draw.
struct ParticleDrawArguments {
    RenderDevice* device;
    const RenderResourceSet* resources;
    const ShaderConstantSet* constants; // null: none
};

// A list of culling records, valid until the next update.
struct ParticleCullables {
    const CullEntry* records;
    u32 count;
};

// The 16 bytes inside a LINK message that the render world fills on the render thread: it looks
// up unit_handle and writes that render object (null when none) into unit before the twin reads
// the message.
struct ParticleLinkSlot {
    u32 node;
    u32 unit_handle; // 0xFFFFFFFF: the unit has no render object
    RenderObject* unit;
};
static_assert(sizeof(ParticleLinkSlot) == 16);

class RenderParticleWorld : public RenderObject {
public:
    RenderParticleWorld() : RenderObject(render_type_particle_world) {}

    // Once the render world has accepted it.
    virtual void set_render_world(RenderWorld* world) = 0;
    // For a LINK message its slot inside the payload: the render world writes the render object
    // of the slot's handle (null when none) into it before handle_message. Null for every other
    // kind.
    virtual ParticleLinkSlot* resolve_slot(u32 kind, u8* payload) = 0;
    // One particle message of the stream (kinds: particles/particle_messages.h). The plain
    // handler stays visible beside it.
    using RenderObject::handle_message;
    virtual void handle_message(u32 kind, const u8* payload, RenderResourceContext* context) = 0;
    // After each applied frame, with the frame's render delta.
    virtual void update(f32 render_delta, RenderResourceContext* context) = 0;
    // The scene graph of that handle is going away (it is still held by the render world).
    virtual void object_destroyed(u32 scene_graph, RenderResourceContext* context) = 0;

    // Records of the last update. Effect records: culling type render_type_particle_effect, id the
    // index into instances(); shadow records: copies of those whose effect casts shadows; light
    // records: culling type render_type_particle_world, id the index into lights().
    virtual ParticleCullables cullables() const = 0;
    virtual ParticleCullables shadow_cullables() const = 0;
    virtual ParticleCullables light_cullables() const = 0;
    // The particle lights by value, as many as light records.
    virtual const RenderLight* lights() const = 0;
    virtual ParticleEffectInstance* const* instances() const = 0;

    // Draws one visible effect for a view: camera is the one whose world pose faces billboards,
    // view the one whose depth orders draws. With shadow set only shadow-casting components draw.
    virtual void render(ParticleEffectInstance& instance, RenderContext& context,
                        const RenderCamera& camera, const RenderCamera& view,
                        const ParticleDrawArguments& arguments, u64 sort_key_bits, bool shadow) = 0;
};

} // namespace korvalin
