// RecordingPhysicsSdk: a physics SDK (started with no worker threads) whose mesh calls make
// nothing and write one line each ("triangle_mesh 12", "height_field 8 3x2", "release_convex
// 0x2"), returning made-up, never-dereferenced handles numbered from 1, so that a test sees what
// a resource asked of physics.
#pragma once

#include "physics/physics_sdk.h"

#include <string>
#include <vector>

namespace korvalin::test {

class RecordingPhysicsSdk final : public PhysicsSdk {
public:
    RecordingPhysicsSdk() : PhysicsSdk(PhysxSettings{0, 0, 0, 0.0f}) {}

    physx::TriangleMesh* create_triangle_mesh(const void*, u32 size) override {
        return made<physx::TriangleMesh>("triangle_mesh " + std::to_string(size));
    }
    physx::ConvexMesh* create_convex_mesh(const void*, u32 size) override {
        return made<physx::ConvexMesh>("convex_mesh " + std::to_string(size));
    }
    physx::HeightField* create_height_field(const void*, u32 size, u32 rows, u32 columns) override {
        return made<physx::HeightField>("height_field " + std::to_string(size) + " " +
                                        std::to_string(rows) + "x" + std::to_string(columns));
    }
    void release_triangle_mesh(physx::TriangleMesh* mesh) override {
        released("release_triangle_mesh", mesh);
    }
    void release_convex_mesh(physx::ConvexMesh* mesh) override {
        released("release_convex_mesh", mesh);
    }
    void release_height_field(physx::HeightField* field) override {
        released("release_height_field", field);
    }

    std::vector<std::string> calls;

private:
    template <class T> T* made(std::string line) {
        calls.push_back(line);
        return reinterpret_cast<T*>(uintptr_t(++made_));
    }
    void released(const char* what, const void* handle) {
        calls.push_back(std::string(what) + " " + std::to_string(uintptr_t(handle)));
    }
    uintptr_t made_ = 0;
};

} // namespace korvalin::test
