/*
 * Supplies the world with a pair of functions, one merging navigation blocks into a mesh and one
 * freeing it, where the mesh and its block are separate allocations that live and die together.
 */
#include "ai/world_navigation.h"

#include "ai/navigation_merge.h"
#include "ai/navigation_mesh.h"
#include "foundation/memory/allocator.h"
#include "world/world.h"

namespace korvalin {

namespace {

void* merge(Allocator& allocator, u32 count, const u8* const* blocks, const Matrix4x4* poses,
            f32 tolerance) {
    u8* block = merge_navigation_mesh_data(allocator, count, blocks, poses, tolerance);
    if (!block)
        return nullptr;
    auto* mesh = make_object<NavigationMesh>(allocator, allocator, Matrix4x4::identity(), block);
    // A mesh whose arrays could not be had works over the empty block instead of this one.
    if (!mesh || mesh->data != block) {
        // Neither failure hands the block to a mesh, so it is freed here.
        delete_object(allocator, mesh);
        allocator.deallocate(block);
        return nullptr;
    }
    return mesh;
}

void free_mesh(Allocator& allocator, void* mesh) {
    auto* navigation_mesh = static_cast<NavigationMesh*>(mesh);
    // The block's address is read from the mesh, so the mesh goes last.
    allocator.deallocate(const_cast<u8*>(navigation_mesh->data));
    delete_object(allocator, navigation_mesh);
}

} // namespace

void install_world_navigation() {
    set_world_navigation(merge, free_mesh);
}

} // namespace korvalin
