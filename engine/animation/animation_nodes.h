// AnimationNodes: what animation reaches of a unit's scene graph beyond the plain NodePoses view:
// the nodes' local transforms, the dirty mask through which the world's next scene update
// recomputes their world matrices, and the world matrices of the graph it is linked under. The
// world library sits above this one and installs its own on the World's blender set, so nothing
// here is global.
//
// NodeLocal is laid out as the world keeps a local transform (unit axes as rows, a position, one
// scale per axis row; 64 bytes); the world asserts that its own record has this layout.
//
// The graph passed must be a unit's scene graph of that world. The arrays may be replaced when
// the unit's graph is rebuilt, so a caller asks again each frame and keeps no pointer. Main thread,
// and the blender job, each of whose items touches only its own unit's graph. Nothing fails.
#pragma once

#include "foundation/math/matrix.h"
#include "renderer/core/node_poses.h"
#include "renderer/twins/render_scene_graph.h"

namespace korvalin {

struct alignas(16) NodeLocal {
    f32 rotation[3][3];
    Vector3 position;
    Vector3 scale;
};
static_assert(sizeof(NodeLocal) == 64);

struct SceneGraphNodes {
    NodeLocal* locals;
    // changed_mask_bytes, marked with mark_node (renderer/twins/render_scene_graph.h).
    u8* dirty;
    // Of the graph this one is linked under; null when it is not linked.
    const Matrix4x4* parent_worlds;
};

class AnimationNodes {
public:
    virtual SceneGraphNodes nodes(NodePoses& graph) const = 0;

protected:
    ~AnimationNodes() = default;
};

} // namespace korvalin
