// The cooked physics forms: the input is read as a triangle mesh, as a convex mesh and as a
// height field (its rows and columns taken from its own header, as a caller that trusted them
// would). Every answer is a mesh or a refusal; anything else is a fault.
#include "platform/physx/physx.h"

#include <cstdlib>
#include <cstring>

namespace {

using namespace korvalin::physx;

class Callbacks final : public AllocatorCallback, public ErrorCallback {
public:
    void* allocate(size_t size, const char*, const char*, int) override {
        return std::aligned_alloc(16, (size + 15) & ~size_t(15));
    }
    void deallocate(void* pointer) override { std::free(pointer); }
    void report_error(ErrorCode, const char*, const char*, int) override {}
};

Callbacks callbacks;
Physics* physics = [] {
    Foundation* foundation = create_foundation(physics_version, callbacks, callbacks);
    Physics* made =
        create_base_physics(physics_version, *foundation, TolerancesScale(), false, nullptr);
    register_height_fields(*made);
    return made;
}();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryInputStream triangles(data, size);
    if (TriangleMesh* mesh = physics->create_triangle_mesh(triangles))
        mesh->release();
    MemoryInputStream convex(data, size);
    if (ConvexMesh* mesh = physics->create_convex_mesh(convex))
        mesh->release();
    if (size >= height_field_header_bytes) {
        uint32_t rows, columns;
        std::memcpy(&rows, data + 8, 4);
        std::memcpy(&columns, data + 12, 4);
        HeightFieldDesc description;
        description.nb_rows = rows;
        description.nb_columns = columns;
        description.samples.data = cooked_height_field_samples(data, size, rows, columns);
        description.samples.stride = 4;
        if (HeightField* field = physics->create_height_field(description))
            field->release();
    }
    return 0;
}
