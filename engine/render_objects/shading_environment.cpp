#include "render_objects/shading_environment.h"

#include "foundation/seam_trace.h"

namespace korvalin {

ShadingEnvironment::ShadingEnvironment() {
    seam_trace("ShadingEnvironment::ShadingEnvironment");
}

ShadingEnvironment::~ShadingEnvironment() {
    seam_trace("ShadingEnvironment::~ShadingEnvironment");
    retire_script_handle(script_handle);
}

void ShadingEnvironment::set_resource(void* new_resource) {
    seam_trace("ShadingEnvironment::set_resource");
    resource = new_resource;
}

void ShadingEnvironment::unregister() {
    seam_trace("ShadingEnvironment::unregister");
}

} // namespace korvalin
