#include "ai/level_navigation.h"

#include "ai/navigation_mesh.h"
#include "foundation/memory/allocator.h"
#include "world/level.h"

namespace korvalin {

void install_level_navigation() {
    set_level_navigation(
        [](Allocator& allocator, const Matrix4x4& pose, const u8* data) -> void* {
            // The level check has bounded the tables the header states, so that is the size.
            u64 size = reinterpret_cast<const NavigationMeshData*>(data)->size();
            return make_navigation_mesh(allocator, pose, data, size, "a level");
        },
        [](Allocator& allocator, void* mesh) {
            delete_object(allocator, static_cast<NavigationMesh*>(mesh));
        });
}

} // namespace korvalin
