#include "script/save_system.h"

#include "foundation/seam_trace.h"

namespace korvalin {

void save_system_init(ThreadRegistry&, BinaryConfigValue) {
    seam_trace("save_system_init");
}

void save_system_update() {
    seam_trace("save_system_update");
}

void save_system_destroy() {
    seam_trace("save_system_destroy");
}

} // namespace korvalin
