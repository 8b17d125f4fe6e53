#include "resource/mod_manager.h"

#include "foundation/memory/allocator.h"
#include "foundation/seam_trace.h"

namespace korvalin {

ModManager* ModManager::create_for_bundles(Allocator& allocator, ThreadRegistry*, const char*) {
    seam_trace("ModManager::create_for_bundles");
    return make_object<ModManager>(allocator);
}

ModManager* ModManager::create_for_data(Allocator& allocator, ThreadRegistry*, const char*) {
    seam_trace("ModManager::create_for_data");
    return make_object<ModManager>(allocator);
}

ModManager::~ModManager() {
    seam_trace("ModManager::~ModManager");
}

} // namespace korvalin
