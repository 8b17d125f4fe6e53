#include "particles/particle_world.h"

#include "foundation/seam_trace.h"
#include "renderer/render_particle_world.h"

namespace korvalin {

namespace {

class StandInRenderParticleWorld final : public RenderParticleWorld {
public:
    void set_render_world(RenderWorld*) override {}
    void update(f32, RenderResourceContext*) override {}
    void object_destroyed(u32, RenderResourceContext*) override {}
};

} // namespace

ParticleWorld::ParticleWorld() {
    seam_trace("ParticleWorld::ParticleWorld");
}

ParticleWorld::~ParticleWorld() {
    seam_trace("ParticleWorld::~ParticleWorld");
}

i32 ParticleWorld::create_effect(u64, const Matrix4x4&) {
    seam_trace("ParticleWorld::create_effect");
    return -1;
}

void ParticleWorld::destroy_effect(i32) {
    seam_trace("ParticleWorld::destroy_effect");
}

void ParticleWorld::stop_spawning(i32) {
    seam_trace("ParticleWorld::stop_spawning");
}

void ParticleWorld::destroy_all() {
    seam_trace("ParticleWorld::destroy_all");
}

void ParticleWorld::stop_spawning_all() {
    seam_trace("ParticleWorld::stop_spawning_all");
}

bool ParticleWorld::is_playing(u32) {
    return false;
}

void ParticleWorld::move_effect(u32, const Matrix4x4&) {
    seam_trace("ParticleWorld::move_effect");
}

void ParticleWorld::link_effect(u32, SceneGraph*, u32, const Matrix4x4&, u32) {
    seam_trace("ParticleWorld::link_effect");
}

u32 ParticleWorld::find_variable(u64, u32) {
    return 0xFFFFFFFFu;
}

void ParticleWorld::set_variable(u32, u32, const Vector3&) {
    seam_trace("ParticleWorld::set_variable");
}

void ParticleWorld::unit_destroyed(SceneGraph*) {
    seam_trace("ParticleWorld::unit_destroyed");
}

void ParticleWorld::take_queries(PodArray<u8>& out) {
    out.resize(0);
}

void ParticleWorld::post_raycast_result(const void*, const ParticleRaycastResult&) {
    seam_trace("ParticleWorld::post_raycast_result");
}

void ParticleWorld::post_vector_field_result(const void*, const void*) {
    seam_trace("ParticleWorld::post_vector_field_result");
}

ParticleWorld* make_particle_world(Allocator& allocator, ResourceManager*, JobDispatcher&,
                                   StateReflectionWriter*) {
    return make_object<ParticleWorld>(allocator);
}

RenderParticleWorld* make_render_particle_world(Allocator& allocator, ParticleWorld&) {
    return make_object<StandInRenderParticleWorld>(allocator);
}

} // namespace korvalin
