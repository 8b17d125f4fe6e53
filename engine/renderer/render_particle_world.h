// RenderParticleWorld: what the render world needs of a world's render-side particle world. The
// particles library implements it and builds it; the renderer only calls it, so it never includes
// particle code.
//
// Made by the game side in the render world's allocator, deleted by the render world; render
// thread and its jobs only. Nothing fails.
#pragma once

#include "renderer/render_object.h"

namespace korvalin {

class RenderDevice;
class RenderResourceSet;
class RenderWorld;
class ShaderConstantSet;

// What the render world passes through to the per-object shader data of a particle draw.
struct ParticleDrawArguments {
    RenderDevice* device;
    const RenderResourceSet* resources;
    const ShaderConstantSet* constants; // null: none
};

class RenderParticleWorld : public RenderObject {
public:
    RenderParticleWorld() : RenderObject(render_type_particle_world) {}

    // Once the render world has accepted it.
    virtual void set_render_world(RenderWorld* world) = 0;
    // After each applied frame, with the frame's render delta.
    virtual void update(f32 render_delta, RenderResourceContext* context) = 0;
    // The scene graph of that handle is going away.
    virtual void object_destroyed(u32 scene_graph, RenderResourceContext* context) = 0;
};

} // namespace korvalin
