#include "render_objects/camera.h"

#include "foundation/memory/memory_globals.h"

namespace korvalin {

namespace {

// An empty store: its root chain head holds -1.
void start_store(ScriptDataStore& store) {
    if (store.allocate(8) != BlockBuffer::no_block)
        store.write_word(0, -1);
}

} // namespace

Camera::Camera(Allocator& backing) : allocator("Camera", backing), data(allocator) {
    start_store(data);
}

Camera::Camera(const Matrix4x4* world_poses, u32 node_index)
    : allocator("Camera", default_allocator()), node(node_index), data(allocator),
      world_poses_(world_poses) {
    start_store(data);
}

Camera::~Camera() {
    tag = 0;
}

} // namespace korvalin
