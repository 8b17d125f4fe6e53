// Scene queries through PhysicsWorld against the simulation library's own queries on the same
// bodies: closest-hit and all-hit ray casts (btCollisionWorld::rayTest), single-hit sphere sweeps
// (convexSweepTest) and box overlaps (contactTest, each object counted once).
//
// One scene: a static bumpy triangle mesh of 3200 triangles over 40 x 40 m and 300 static boxes
// standing on it. The raw world holds plain copies: the mesh's own bounding-volume tree and boxes
// of the engine's sizes (skin included) at the engine's poses. Each iteration runs 256 queries
// from a fixed list (origins spread over the scene, rays and sweeps pointing down and a little
// aside), so both sides answer the same questions; items per second are queries per second.
#include "foundation/memory/memory_globals.h"
#include "physics/actor.h"
#include "physics/actor_creation_description.h"
#include "physics/physics_sdk.h"
#include "physics/physx_world.h"
#include "physics/scene_queries.h"
#include "physics/spawned_bodies.h"
#include "platform/physx/physx.h"
#include "renderer/twins/line_object_set.h"
#include "tools/data_writer/physics_cooking.h"

#include "bench/bench_ratios.h"
#include "bench/physics_bench_scene.h"

#include <benchmark/benchmark.h>
#include <btBulletCollisionCommon.h>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace korvalin {
namespace {

// Each pair names two benchmarks by the exact function names that BENCHMARK registers at the end,
// so renaming a function means changing its string here too.
const bool ratios = bench::add_ratio_rules({
    {"BM_bullet_closest_rays", "BM_engine_closest_rays"},
    {"BM_bullet_all_hit_rays", "BM_engine_all_hit_rays"},
    {"BM_bullet_sphere_sweeps", "BM_engine_sphere_sweeps"},
    {"BM_bullet_box_overlaps", "BM_engine_box_overlaps"},
});

constexpr int queries = 256;
// Even, so cells / 2 is exactly 20 and the mesh spans -20 to 20 on both axes.
constexpr int cells = 40; // of 1 m, two triangles each
constexpr int boxes = 300;
const QueryFilter everything = {query_both, {0, collision_mask_bits}};

// The sine and cosine keep the ground between -0.4 and 0.4, well under the 10 m at which questions
// start.
constexpr f32 bumps = 0.4f;

using bench::at;

// The ground's height at a point of the world.
f32 ground_height(f32 x, f32 y) {
    // Undoes the centring of bumpy_ground: the world point (-19, -18.5) is grid point (1, 1.5).
    // The mesh matches this height at its vertices; between them its flat triangles can lie a
    // little above or below.
    return bench::bumpy_height(bumps, x + f32(cells / 2), y + f32(cells / 2));
}

// The same questions for both sides: from 10 m up, down with a lean of up to 0.3 each way.
struct Question {
    Vector3 origin;
    // Of unit length, so the 50.0f used by the casts and sweeps is a distance in metres.
    Vector3 direction;
};

// The seed is fixed, so every scene gets the same list and runs can be compared.
std::vector<Question> questions() {
    std::vector<Question> list;
    u32 x = 12345;
    auto next = [&x] {
        // Unsigned overflow wraps modulo 2^32, which the generator relies on. From 12345 the first
        // step gives 87628868, scaled below to about 0.0204, so the first lean in x is about
        // -0.288.
        x = x * 1664525u + 1013904223u;
        return f32(x) * (1.0f / 4294967296.0f);
    };
    for (int i = 0; i < queries; ++i) {
        // Braces evaluate their elements left to right, so the draws go to x, then y, on any
        // compiler. Inside a function call's parentheses the order would be open.
        Vector3 d = {0.6f * next() - 0.3f, 0.6f * next() - 0.3f, -1.0f};
        f32 length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        // Origins stay within 18 m of the centre, but a lean of 0.3 over a drop of about 10 m
        // moves a ray some 3 m aside, so one starting near the edge can miss the ground.
        list.push_back(
            {{f32(cells) * (next() - 0.5f) * 0.9f, f32(cells) * (next() - 0.5f) * 0.9f, 10.0f},
             {d.x / length, d.y / length, d.z / length}});
    }
    return list;
}

// Counts each object an overlap touches once.
struct TouchedObjects final : btCollisionWorld::ContactResultCallback {
    // The library calls this for each contact point, so one object may arrive many times; the set
    // keeps it once, and the ground counts as one object however many triangles touch.
    btScalar addSingleResult(btManifoldPoint&, const btCollisionObjectWrapper* a, int, int,
                             const btCollisionObjectWrapper* b, int, int) override {
        // The probe may come as either of the two objects, so the one that isn't self is taken.
        const btCollisionObject* other =
            a->getCollisionObject() == self ? b->getCollisionObject() : a->getCollisionObject();
        touched.insert(other);
        return 0;
    }
    // Must be set before contactTest; left null, the comparison fails and the probe itself could
    // be recorded.
    const btCollisionObject* self = nullptr;
    std::set<const btCollisionObject*> touched;
};

// Holds the same static bodies in an engine world and a raw library world, both filled through
// add. Each engine_ method has a raw_ twin that asks the same questions and returns its total of
// hits, so the two can be timed and compared.
class QueryScene {
public:
    QueryScene() : lines_(default_allocator()), questions_(questions()) {
        PhysxSettings physx_settings;
        physx_settings.cpu_dispatcher_threads = 0;
        sdk_ = std::make_unique<PhysicsSdk>(physx_settings);
        world_ = static_cast<PhysxWorld*>(sdk_->create_world(lines_, PhysicsSettings{}));
        physx::Physics& physics = *sdk_->physics();
        // Kept in a named string because the stream reads from its bytes, which must live until
        // the mesh is made.
        std::string blob = data_writer::cook_triangle_mesh(bench::bumpy_ground(cells, bumps));
        physx::MemoryInputStream stream(blob.data(), blob.size());
        mesh_ = physics.create_triangle_mesh(stream);

        // The raw world keeps plain pointers to these three, so they are made before it and must
        // outlive it.
        configuration_ = std::make_unique<btDefaultCollisionConfiguration>();
        dispatcher_ = std::make_unique<btCollisionDispatcher>(configuration_.get());
        broadphase_ = std::make_unique<btDbvtBroadphase>();
        raw_ = std::make_unique<btCollisionWorld>(dispatcher_.get(), broadphase_.get(),
                                                  configuration_.get());

        ActorShapeDescription ground = bench::solid_shape(shape_kind_triangle_mesh);
        ground.geometry.triangle_mesh = mesh_;
        add(ground, at(0, 0, 0));
        ActorShapeDescription box = bench::solid_shape(shape_kind_box);
        box.geometry.half_extents = {0.4f, 0.4f, 0.4f};
        for (int i = 0; i < boxes; ++i) {
            // Twenty boxes to a row, 2 m apart, with odd rows shifted by 0.5 m. Box 25 is column 5
            // of row 1, at x = -8.5 and y = -16. The last column reaches 19.5 + 0.4 = 19.9, still
            // over the mesh.
            f32 x = f32(i % 20) * 2.0f - 19.0f + 0.5f * f32((i / 20) % 2);
            f32 y = f32(i / 20) * 2.5f - 18.5f;
            // The pose is the box's centre, so adding its half height puts the bottom face at the
            // ground's height there.
            add(box, at(x, y, ground_height(x, y) + 0.4f));
        }
    }

    // The order matters: raw objects go while their world exists, actors before the world they
    // belong to, and the mesh last, since both the ground actor and its raw copy are built on it.
    ~QueryScene() {
        bench::delete_objects(*raw_);
        raw_.reset();
        for (Actor* actor : actors_)
            world_->destroy_actor(actor);
        sdk_->destroy_world(world_);
        mesh_->release();
    }

    int engine_closest() {
        int hits = 0;
        for (const Question& q : questions_) {
            RaycastResult result(default_allocator());
            // A new cache for each ray, so no ray starts from what an earlier one left behind.
            QueryCache cache;
            world_->raycast({q.origin, q.direction, 50.0f}, everything, cache, result);
            hits += result.hit;
        }
        return hits;
    }

    int raw_closest() {
        int hits = 0;
        for (const Question& q : questions_) {
            // The library takes two end points instead of a direction and a length: a ray straight
            // down from z = 10 ends at z = -40.
            btVector3 from = bt(q.origin), to = from + bt(q.direction) * 50.0f;
            btCollisionWorld::ClosestRayResultCallback result(from, to);
            raw_->rayTest(from, to, result);
            hits += result.hasHit();
        }
        return hits;
    }

    int engine_all() {
        int hits = 0;
        RaycastResult result(default_allocator());
        for (const Question& q : questions_) {
            // Emptied first, so the size added below counts this ray's hits alone.
            result.hits.resize(0);
            QueryCache cache;
            world_->raycast_all({q.origin, q.direction, 50.0f}, everything, cache, result);
            hits += int(result.hits.size());
        }
        return hits;
    }

    int raw_all() {
        int hits = 0;
        for (const Question& q : questions_) {
            btVector3 from = bt(q.origin), to = from + bt(q.direction) * 50.0f;
            btCollisionWorld::AllHitsRayResultCallback result(from, to);
            raw_->rayTest(from, to, result);
            // One fraction is stored per reported hit. This callback doesn't shorten the ray, so
            // the search goes on past the first hit.
            hits += result.m_hitFractions.size();
        }
        return hits;
    }

    int engine_sweeps() {
        int hits = 0;
        SweepResult result(default_allocator());
        for (const Question& q : questions_) {
            result.hits.resize(0);
            SweepShape sweep{};
            sweep.kind = sweep_sphere;
            sweep.position = q.origin;
            sweep.direction = q.direction;
            sweep.distance = 50.0f;
            // Must equal the radius of the sphere in raw_sweeps, or the two sides answer different
            // questions.
            sweep.radius = 0.3f;
            world_->sweep(sweep, everything, result);
            hits += result.hit;
        }
        return hits;
    }

    int raw_sweeps() {
        int hits = 0;
        btSphereShape sphere(0.3f);
        for (const Question& q : questions_) {
            btVector3 from = bt(q.origin), to = from + bt(q.direction) * 50.0f;
            btCollisionWorld::ClosestConvexResultCallback result(from, to);
            // Both ends have the same rotation, so the sphere only moves along the line.
            raw_->convexSweepTest(&sphere, btTransform(btQuaternion::getIdentity(), from),
                                  btTransform(btQuaternion::getIdentity(), to), result);
            hits += result.hasHit();
        }
        return hits;
    }

    // Boxes of 1.5 m around each question's point on the ground.
    int engine_overlaps() {
        int hits = 0;
        OverlapResult result(default_allocator());
        for (const Question& q : questions_) {
            result.actors.resize(0);
            // Only x and y are used; the box is centred at the ground's height there, not at the
            // question's 10 m.
            const Vector3& p = q.origin;
            world_->overlap_all(
                {overlap_aabb, at(p.x, p.y, ground_height(p.x, p.y)), {1.5f, 1.5f, 1.5f}},
                everything, result);
            hits += int(result.actors.size());
        }
        return hits;
    }

    int raw_overlaps() {
        int hits = 0;
        // The constructor takes half extents, so the box is 3 m across and reaches 1.5 m above and
        // below its centre.
        btBoxShape box(btVector3(1.5f, 1.5f, 1.5f));
        for (const Question& q : questions_) {
            const Vector3& p = q.origin;
            // The probe is not added to the world; contactTest checks it against the objects that
            // are there.
            btCollisionObject probe;
            probe.setCollisionShape(&box);
            probe.setWorldTransform(btTransform(btQuaternion::getIdentity(),
                                                btVector3(p.x, p.y, ground_height(p.x, p.y))));
            TouchedObjects touched;
            touched.self = &probe;
            raw_->contactTest(&probe, touched);
            hits += int(touched.touched.size());
        }
        return hits;
    }

private:
    static btVector3 bt(const Vector3& v) { return btVector3(v.x, v.y, v.z); }

    // The engine's static actor, then a raw object of the same shape at the same pose.
    void add(const ActorShapeDescription& shape, const Matrix4x4& pose) {
        Actor* actor = bench::create_one_shape_actor(*world_, shape, 0, pose, false);
        // A refused actor gets no raw copy either, so both worlds keep the same bodies.
        if (!actor)
            return;
        actors_.push_back(actor);
        // Copied from the shape the engine really made, so its skin is included. The ground's copy
        // needs mesh_, which must be set before the first add.
        btCollisionShape* raw_shape = bench::raw_copy_of(*actor, mesh_);
        // A collision object doesn't own its shape, so the shape is kept here until after the
        // destructor has deleted the objects.
        shapes_.emplace_back(raw_shape);
        auto* object = new btCollisionObject();
        object->setCollisionShape(raw_shape);
        // Set before the object is added, because the world computes its bounding box for the
        // broadphase on adding.
        object->setWorldTransform(bench::engine_shape_pose(*actor));
        raw_->addCollisionObject(object);
    }

    // Declared before sdk_ and so destroyed after it, as the engine's world was created with it.
    LineObjectSet lines_;
    std::vector<Question> questions_;
    std::unique_ptr<PhysicsSdk> sdk_;
    PhysxWorld* world_ = nullptr;
    std::vector<Actor*> actors_;
    physx::TriangleMesh* mesh_ = nullptr;

    std::unique_ptr<btDefaultCollisionConfiguration> configuration_;
    std::unique_ptr<btCollisionDispatcher> dispatcher_;
    std::unique_ptr<btDbvtBroadphase> broadphase_;
    std::unique_ptr<btCollisionWorld> raw_;
    std::vector<std::unique_ptr<btCollisionShape>> shapes_;
};

// A scene of its own per benchmark: the engine's memory is torn down when main returns, before
// static objects would go.
template <int (QueryScene::*run)()> void measure(benchmark::State& state) {
    // Built before the timed loop, so cooking the mesh and filling the worlds are not measured.
    QueryScene s;
    int answers = 0;
    for (auto _ : state)
        answers = (s.*run)();
    state.SetItemsProcessed(state.iterations() * queries);
    // The total of the last iteration, shown so that the hit counts of an engine benchmark and its
    // library twin can be compared.
    state.counters["answers"] = answers;
}

// These plain functions give each instance of measure a simple name for the report and the ratio
// rules.
void BM_engine_closest_rays(benchmark::State& s) {
    measure<&QueryScene::engine_closest>(s);
}
void BM_bullet_closest_rays(benchmark::State& s) {
    measure<&QueryScene::raw_closest>(s);
}
void BM_engine_all_hit_rays(benchmark::State& s) {
    measure<&QueryScene::engine_all>(s);
}
void BM_bullet_all_hit_rays(benchmark::State& s) {
    measure<&QueryScene::raw_all>(s);
}
void BM_engine_sphere_sweeps(benchmark::State& s) {
    measure<&QueryScene::engine_sweeps>(s);
}
void BM_bullet_sphere_sweeps(benchmark::State& s) {
    measure<&QueryScene::raw_sweeps>(s);
}
void BM_engine_box_overlaps(benchmark::State& s) {
    measure<&QueryScene::engine_overlaps>(s);
}
void BM_bullet_box_overlaps(benchmark::State& s) {
    measure<&QueryScene::raw_overlaps>(s);
}

// The time shown is for a whole iteration of 256 queries: 512 microseconds would mean 2 for each
// query.
BENCHMARK(BM_engine_closest_rays)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bullet_closest_rays)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_engine_all_hit_rays)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bullet_all_hit_rays)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_engine_sphere_sweeps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bullet_sphere_sweeps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_engine_box_overlaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bullet_box_overlaps)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace korvalin
