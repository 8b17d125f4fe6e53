// ParticleWorld: the game side of one world's particle effects: it numbers effects, sends their
// commands to its render-side twin and collects the queries the effects' programs leave for the
// World to answer.
//
// Made by make_particle_world for a World, which registers it with its writer at once and
// destroys it through its virtual destructor after posting its twin's destroy; main thread only.
// Null when its memory cannot be had.
#pragma once

#include "foundation/memory/allocator.h"
#include "renderer/state_reflection_writer.h"

namespace korvalin {

class JobDispatcher;
class RenderParticleWorld;
class ResourceManager;
class SceneGraph;

// Stands in until particles are built: no effect plays, so a unit going away has none to end.
class ParticleWorld {
public:
    ParticleWorld();
    virtual ~ParticleWorld();
    ParticleWorld(const ParticleWorld&) = delete;
    ParticleWorld& operator=(const ParticleWorld&) = delete;

    // The unit with that scene graph is gone.
    virtual void unit_destroyed(SceneGraph* scene_graph);

    ReflectionLink link;
};

ParticleWorld* make_particle_world(Allocator& allocator, ResourceManager* resources,
                                   JobDispatcher& jobs, StateReflectionWriter* writer);
// The render-side twin, made in the render world's object allocator.
RenderParticleWorld* make_render_particle_world(Allocator& allocator, ParticleWorld& world);

} // namespace korvalin
