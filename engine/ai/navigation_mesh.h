// NavigationMesh: a walkable surface of convex polygons placed in the world by a pose, over a
// read-only navigation data block that it does not own (a level's, or a merge the World owns).
//
// Made from the allocator it is given, which its arrays use; main thread only. The block must
// outlive the mesh. Nothing fails.
#pragma once

#include "foundation/math/matrix.h"

namespace korvalin {

class Allocator;

// Stands in until navigation is built: the tag, the pose and the block, and no queries.
class NavigationMesh {
public:
    static constexpr u32 script_tag = 0x4760754E;

    NavigationMesh(Allocator& allocator, const Matrix4x4& pose, const u8* data);
    ~NavigationMesh();
    NavigationMesh(const NavigationMesh&) = delete;
    NavigationMesh& operator=(const NavigationMesh&) = delete;

    u32 tag = script_tag;
    Matrix4x4 pose;
    Matrix4x4 inverse_pose;
    const u8* data;
};

// Lets every level the world library places hold a navigation mesh over its navigation data.
void install_level_navigation();

} // namespace korvalin
