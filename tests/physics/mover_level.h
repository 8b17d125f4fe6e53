// The box-and-ramp level that the mover tests and the mover benchmark walk on, Z up, in lanes
// along x that start at the origin's side of the floor:
//   y = 0    a wall whose face is at x = wall_face
//   y = -6   a step of height low_step (climbable with step height 0.8, not without)
//   y = -12  a step of height high_step (not climbable)
//   y = 6    a walkable ramp (20 degrees) from x = 3
//   y = 12   a too-steep slope (60 degrees) from x = 3
//   x = -4   a trigger box on lane y = 0 and a dynamic box on lane y = -6
// The floor, ramp and slope are triangle meshes; the rest are boxes, made at the size they show
// (actor creation grows a box by its 0.025 skin, which the level takes off first). Every shape
// has the filter {1, 1}.
//
// The level's actors and meshes are released with it; the world must outlive it. No test
// framework here: the benchmark uses it too.
#pragma once

#include "foundation/memory/memory_globals.h"
#include "physics/actor.h"
#include "physics/actor_creation_description.h"
#include "physics/physics_sdk.h"
#include "physics/physx_world.h"
#include "physics/spawned_bodies.h"
#include "tools/data_writer/physics_cooking.h"

#include <cmath>
#include <string>
#include <vector>

namespace korvalin::test {

struct MoverLevel {
    static constexpr f32 wall_face = 5.0f;
    static constexpr f32 low_step = 0.7f;
    static constexpr f32 high_step = 1.6f;
    static constexpr f32 step_start = 3.0f;
    static constexpr f32 ramp_start = 3.0f;
    static constexpr f32 ramp_degrees = 20.0f;
    static constexpr f32 slope_degrees = 60.0f;
    static constexpr f32 skin = 0.025f; // what actor creation adds to a box

    MoverLevel(PhysicsSdk& sdk, PhysxWorld& world) : sdk_(sdk), world_(world) {
        constexpr f32 pi = 3.14159265f;
        floor = mesh_actor(quad({-30, -30, 0}, {30, -30, 0}, {30, 30, 0}, {-30, 30, 0}));
        wall = box_actor({5, -2, 0}, {6, 2, 3});
        low_step_box = box_actor({step_start, -7, 0}, {step_start + 3, -5, low_step});
        high_step_box = box_actor({step_start, -13, 0}, {step_start + 3, -11, high_step});
        f32 rise = 6.0f * std::tan(ramp_degrees * pi / 180.0f);
        ramp = mesh_actor(quad({ramp_start, 5, 0}, {ramp_start + 6, 5, rise},
                               {ramp_start + 6, 7, rise}, {ramp_start, 7, 0}));
        f32 steep = 2.0f * std::tan(slope_degrees * pi / 180.0f);
        slope = mesh_actor(quad({ramp_start, 11, 0}, {ramp_start + 2, 11, steep},
                                {ramp_start + 2, 13, steep}, {ramp_start, 13, 0}));
        trigger = box_actor({-4.5f, -0.5f, 0}, {-3.5f, 0.5f, 1}, shape_template_trigger);
        dynamic_box = box_actor({-4.5f, -6.5f, 0}, {-3.5f, -5.5f, 1}, 0, actor_template_dynamic);
    }
    ~MoverLevel() {
        for (Actor* actor : actors)
            if (actor)
                world_.destroy_actor(actor);
        for (physx::TriangleMesh* mesh : meshes)
            sdk_.release_triangle_mesh(mesh);
    }
    MoverLevel(const MoverLevel&) = delete;
    MoverLevel& operator=(const MoverLevel&) = delete;

    // A box from low to high corner (as it will show), with shape template flags.
    Actor* box_actor(const Vector3& low, const Vector3& high, u32 shape_flags = 0,
                     u32 actor_flags = 0) {
        ActorShapeDescription shape = shape_of_kind(shape_kind_box, shape_flags);
        shape.geometry.half_extents = {(high.x - low.x) * 0.5f - skin,
                                       (high.y - low.y) * 0.5f - skin,
                                       (high.z - low.z) * 0.5f - skin};
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[3][0] = (low.x + high.x) * 0.5f;
        pose.m[3][1] = (low.y + high.y) * 0.5f;
        pose.m[3][2] = (low.z + high.z) * 0.5f;
        return add(shape, pose, actor_flags, shape_flags);
    }

    // A static triangle mesh from the writer's text.
    Actor* mesh_actor(const std::string& text) {
        std::string blob = data_writer::cook_triangle_mesh(text);
        physx::TriangleMesh* mesh = sdk_.create_triangle_mesh(blob.data(), u32(blob.size()));
        meshes.push_back(mesh);
        ActorShapeDescription shape = shape_of_kind(shape_kind_triangle_mesh, 0);
        shape.geometry.triangle_mesh = mesh;
        return add(shape, Matrix4x4::identity(), 0, 0);
    }

    // Two triangles over four corners, counter-clockwise seen from above.
    static std::string quad(const Vector3& a, const Vector3& b, const Vector3& c,
                            const Vector3& d) {
        std::string text;
        for (const Vector3& v : {a, b, c, d})
            text += "vertex " + std::to_string(v.x) + " " + std::to_string(v.y) + " " +
                    std::to_string(v.z) + "\n";
        return text + "triangle 0 1 2\ntriangle 0 2 3\n";
    }

    static ActorShapeDescription shape_of_kind(u32 kind, u32 flags) {
        ActorShapeDescription shape{};
        shape.kind = kind;
        shape.material = default_material_values;
        shape.flags = flags;
        shape.filter = {1, 1};
        shape.local_pose = Matrix4x4::identity();
        return shape;
    }

    Actor* add(const ActorShapeDescription& shape, const Matrix4x4& pose, u32 actor_flags,
               u32 flag_word) {
        ActorCreationDescription description{};
        for (int i = 0; i < 3; ++i)
            description.contact_events[i] = description.trigger_events[i] = -1;
        description.shape_count = 1;
        description.shapes = &shape;
        description.body = default_actor_template;
        description.body.flags = actor_flags;
        ShapeFlagSource* flags = make_object<FixedShapeFlags>(world_.allocator(), flag_word);
        Actor* actor = world_.create_actor(description, flags, pose,  0, 7, 9);
        actors.push_back(actor);
        return actor;
    }

    Actor* floor;
    Actor* wall;
    Actor* low_step_box;
    Actor* high_step_box;
    Actor* ramp;
    Actor* slope;
    Actor* trigger;
    Actor* dynamic_box;
    std::vector<Actor*> actors;
    std::vector<physx::TriangleMesh*> meshes;

private:
    PhysicsSdk& sdk_;
    PhysxWorld& world_;
};

} // namespace korvalin::test
