#include "render_objects/scatter_system.h"

#include "foundation/seam_trace.h"

namespace korvalin {

ScatterSystem::ScatterSystem() {
    seam_trace("ScatterSystem::ScatterSystem");
}

ScatterSystem::~ScatterSystem() {
    seam_trace("ScatterSystem::~ScatterSystem");
}

void ScatterSystem::update(f32) {
    seam_trace("ScatterSystem::update");
}

ScatterSystem* create_brush_system(Allocator& allocator, World*) {
    return make_object<ScatterSystem>(allocator);
}

} // namespace korvalin
