// Node hierarchies for the animation tests: a NodePoses view over arrays of the test's own,
// standing where the world's scene graph stands, and skeletons from the data writer's "bones"
// form.
#pragma once

#include "animation/bones_resource.h"
#include "animation/pose_math.h"
#include "foundation/math/math_values.h"
#include "foundation/math/node_poses.h"
#include "foundation/text/id_hash.h"
#include "tools/data_writer/bones_writer.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace korvalin::test {

struct Node {
    const char* name;
    i32 parent; // -1: a root
    Vector3 position;
};

struct TestGraph {
    explicit TestGraph(const std::vector<Node>& nodes)
        : worlds(nodes.size()), links(nodes.size()), names(nodes.size()), locals(nodes.size()) {
        for (size_t i = 0; i < nodes.size(); ++i) {
            names[i] = IdHash32(nodes[i].name).id;
            links[i] = nodes[i].parent < 0 ? NodeLink{node_root, 0}
                                           : NodeLink{node_child, u16(nodes[i].parent)};
            locals[i] = local_from_rotation({0, 0, 0, 1}, nodes[i].position);
        }
        poses.node_count = u32(nodes.size());
        poses.worlds = worlds.data();
        poses.links = links.data();
        poses.names = names.data();
        poses.locals = locals.data();
        update();
    }

    // Every world from its local, parents first, as the scene update would.
    void update() {
        for (size_t i = 0; i < locals.size(); ++i) {
            Matrix4x4 local = locals[i].to_matrix4x4();
            worlds[i] = links[i].kind == node_child ? math::multiply(local, worlds[links[i].parent])
                                                    : local;
        }
        std::memset(poses.dirty, 0, sizeof poses.dirty);
    }

    Vector3 world_position(u32 node) const {
        return {worlds[node].m[3][0], worlds[node].m[3][1], worlds[node].m[3][2]};
    }

    NodePoses poses;
    std::vector<Matrix4x4> worlds;
    std::vector<NodeLink> links;
    std::vector<u32> names;
    std::vector<NodeTransform> locals;
};

// A "bones" resource from the writer's text, kept in an aligned block as the loader keeps it.
struct Skeleton {
    explicit Skeleton(const std::string& text) : bytes(data_writer::write_bones(text)) {
        storage.reset(new u32[bytes.size() / 4 + 1]);
        std::memcpy(storage.get(), bytes.data(), bytes.size());
    }
    const BonesResource& resource() const {
        return *reinterpret_cast<const BonesResource*>(storage.get());
    }
    std::string bytes;
    std::unique_ptr<u32[]> storage;
};

} // namespace korvalin::test
