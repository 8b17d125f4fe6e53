#include "ai/navigation_mesh.h"

#include "foundation/memory/allocator.h"
#include "world/level.h"

namespace korvalin {

NavigationMesh::NavigationMesh(Allocator&, const Matrix4x4& pose_, const u8* data_)
    : pose(pose_), inverse_pose(Matrix4x4::inverse(pose_)), data(data_) {}

NavigationMesh::~NavigationMesh() {
    tag = 0;
}

void install_level_navigation() {
    set_level_navigation(
        [](Allocator& allocator, const Matrix4x4& pose, const u8* data) -> void* {
            return make_object<NavigationMesh>(allocator, allocator, pose, data);
        },
        [](Allocator& allocator, void* mesh) {
            delete_object(allocator, static_cast<NavigationMesh*>(mesh));
        });
}

} // namespace korvalin
