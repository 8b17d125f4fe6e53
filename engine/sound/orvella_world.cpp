#include "sound/orvella_world.h"

#include "foundation/seam_trace.h"

namespace korvalin {

OrvellaWorld::OrvellaWorld(SoundSystem*, bool muted) : muted(muted) {
    seam_trace("OrvellaWorld::OrvellaWorld");
}

OrvellaWorld::~OrvellaWorld() {
    seam_trace("OrvellaWorld::~OrvellaWorld");
}

u32 OrvellaWorld::global_source() {
    return 0xFFFFFFFFu;
}

u32 OrvellaWorld::make_source_at(const Matrix4x4&) {
    return 0xFFFFFFFFu;
}

u32 OrvellaWorld::make_unit_source(Unit*, u32) {
    return 0xFFFFFFFFu;
}

u32 OrvellaWorld::trigger_event(u32, u32, StreamSource*, i32) {
    return 0xFFFFFFFFu;
}

void OrvellaWorld::stop(u32) {}

void OrvellaWorld::set_finished_callback(u32, const FinishedCallback&) {}

void OrvellaWorld::set_parameter(u32, u32, f32) {}

void OrvellaWorld::set_parameter_bits(u32, u32, u32) {}

void OrvellaWorld::update(f32) {
    seam_trace("OrvellaWorld::update");
}

void OrvellaWorld::update_unit_sources() {
    seam_trace("OrvellaWorld::update_unit_sources");
}

} // namespace korvalin
