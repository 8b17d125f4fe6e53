#include "render_objects/scatter_system.h"

#include "foundation/seam_trace.h"

namespace korvalin {

ScatterSystem::ScatterSystem() {
    seam_trace("ScatterSystem::ScatterSystem");
}

ScatterSystem::~ScatterSystem() {
    seam_trace("ScatterSystem::~ScatterSystem");
}

u32 ScatterSystem::make_brush_group(const Matrix4x4&, const u8*, const HashSet<u32>&, f32) {
    return 0;
}

void ScatterSystem::destroy_brush_group(u32) {}

void ScatterSystem::update(f32) {
    seam_trace("ScatterSystem::update");
}

ScatterSystem* create_brush_system(Allocator& allocator) {
    return make_object<ScatterSystem>(allocator);
}

} // namespace korvalin
