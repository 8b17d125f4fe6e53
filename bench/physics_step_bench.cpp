// One physics world step of 1/60 s on one thread: PhysicsWorld::update with one substep, against
// btDiscreteDynamicsWorld::stepSimulation of the same bodies (sizes with the engine's skin, mass,
// inertia, damping, friction and restitution copied from the engine's bodies).
//
// Two scenes: a pile of 180 boxes dropped onto a static slab, and 150 convex octahedra dropped
// onto a bumpy triangle mesh. Each runs quiet (no contact events asked for) and with contact
// events: every dynamic actor carries begin, persist and end ids, and the engine's event stream
// is emptied every step; the raw world's counterpart walks every manifold for its deepest point,
// which is what a user of the library would do to hear of contacts.
//
// Each benchmark runs 300 steps from a freshly built scene, so both sides simulate the same five
// seconds: the fall, the pile-up and the settling, not an asleep pile.
#include "foundation/memory/memory_globals.h"
#include "physics/actor.h"
#include "physics/actor_creation_description.h"
#include "physics/physics_sdk.h"
#include "physics/physx_world.h"
#include "physics/spawned_bodies.h"
#include "platform/physx/physx.h"
#include "renderer/twins/line_object_set.h"
#include "tools/data_writer/physics_cooking.h"

#include "bench/bench_ratios.h"
#include "bench/physics_bench_scene.h"

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

const bool ratios = bench::add_ratio_rules({
    {"BM_bullet_boxes_quiet", "BM_engine_boxes_quiet"},
    {"BM_bullet_boxes_events", "BM_engine_boxes_events"},
    {"BM_bullet_convex_quiet", "BM_engine_convex_quiet"},
    {"BM_bullet_convex_events", "BM_engine_convex_events"},
});

constexpr f32 frame = 1.0f / 60.0f;
constexpr int steps = 300;

using bench::at;

// An octahedron of radius 0.3, faces counter-clockwise from outside.
const char* const octahedron = R"(
vertex 0.3 0 0
vertex -0.3 0 0
vertex 0 0.3 0
vertex 0 -0.3 0
vertex 0 0 0.3
vertex 0 0 -0.3
polygon 0 2 4
polygon 2 1 4
polygon 1 3 4
polygon 3 0 4
polygon 2 0 5
polygon 1 2 5
polygon 3 1 5
polygon 0 3 5
)";

enum class SceneKind { boxes, convex };

// The same scene twice: as engine actors in a physics world, and as plain bodies in a discrete
// dynamics world of the simulation library.
class Scenes {
public:
    Scenes(SceneKind kind, bool events) : lines_(default_allocator()) {
        PhysxSettings physx_settings;
        physx_settings.cpu_dispatcher_threads = 0; // one thread: the step runs in update
        sdk_ = std::make_unique<PhysicsSdk>(physx_settings);
        PhysicsSettings settings;
        settings.max_substeps = 1;
        world_ = static_cast<PhysxWorld*>(sdk_->create_world(lines_, settings));
        physx::Physics& physics = *sdk_->physics();

        configuration_ = std::make_unique<btDefaultCollisionConfiguration>();
        dispatcher_ = std::make_unique<btCollisionDispatcher>(configuration_.get());
        broadphase_ = std::make_unique<btDbvtBroadphase>();
        solver_ = std::make_unique<btSequentialImpulseConstraintSolver>();
        raw_ = std::make_unique<btDiscreteDynamicsWorld>(dispatcher_.get(), broadphase_.get(),
                                                         solver_.get(), configuration_.get());
        raw_->setGravity(btVector3(0, 0, -9.82f));

        ActorShapeDescription ground = bench::solid_shape(
            kind == SceneKind::boxes ? shape_kind_box : shape_kind_triangle_mesh);
        if (kind == SceneKind::boxes) {
            ground.geometry.half_extents = {20, 20, 1};
            add(ground, 0, at(0, 0, -1), false);
        } else {
            mesh_ = cooked<physx::TriangleMesh>(
                physics, data_writer::cook_triangle_mesh(bench::bumpy_ground(20, 0.15f)));
            ground.geometry.triangle_mesh = mesh_;
            add(ground, 0, at(0, 0, 0), false);
            convex_ = cooked<physx::ConvexMesh>(physics, data_writer::cook_convex_mesh(octahedron));
        }
        ActorShapeDescription body =
            bench::solid_shape(kind == SceneKind::boxes ? shape_kind_box : shape_kind_convex_mesh);
        if (kind == SceneKind::boxes)
            body.geometry.half_extents = {0.25f, 0.25f, 0.25f};
        else
            body.geometry.convex_mesh = convex_;
        int columns = 6;
        int count = kind == SceneKind::boxes ? 180 : 150;
        for (int i = 0; i < count; ++i) {
            int x = i % columns, y = (i / columns) % columns, z = i / (columns * columns);
            add(body, actor_template_dynamic,
                at(0.7f * f32(x - columns / 2) + 0.05f * f32(z % 2), 0.7f * f32(y - columns / 2),
                   0.6f + 0.7f * f32(z)),
                events);
        }
    }

    ~Scenes() {
        bench::delete_objects(*raw_);
        raw_.reset();
        for (Actor* actor : actors_)
            world_->destroy_actor(actor);
        sdk_->destroy_world(world_);
        if (mesh_)
            mesh_->release();
        if (convex_)
            convex_->release();
    }

    void step_engine() {
        world_->update(frame);
        world_->events().bytes.resize(0);
    }

    void step_raw(bool events) {
        raw_->stepSimulation(frame, 0);
        if (!events)
            return;
        f32 deepest = 0.0f;
        for (int i = 0; i < dispatcher_->getNumManifolds(); ++i) {
            const btPersistentManifold* manifold = dispatcher_->getManifoldByIndexInternal(i);
            for (int j = 0; j < manifold->getNumContacts(); ++j)
                deepest = std::min(deepest, manifold->getContactPoint(j).getDistance());
        }
        benchmark::DoNotOptimize(deepest);
    }

private:
    template <class Mesh> static Mesh* cooked(physx::Physics& physics, const std::string& blob) {
        physx::MemoryInputStream stream(blob.data(), blob.size());
        if constexpr (std::is_same_v<Mesh, physx::TriangleMesh>)
            return physics.create_triangle_mesh(stream);
        else
            return physics.create_convex_mesh(stream);
    }

    // The engine's actor, then a raw body of the same shape, mass, inertia and materials.
    void add(const ActorShapeDescription& shape, u32 flags, const Matrix4x4& pose, bool events) {
        Actor* actor = bench::create_one_shape_actor(*world_, shape, flags, pose, events);
        if (!actor)
            return;
        actors_.push_back(actor);
        btCollisionObject* engine_object = actor->physx_actor->bullet_object();
        btCollisionShape* raw_shape = bench::raw_copy_of(*actor, mesh_);
        shapes_.emplace_back(raw_shape);

        btRigidBody::btRigidBodyConstructionInfo info(0.0f, nullptr, raw_shape);
        info.m_startWorldTransform = engine_object->getWorldTransform();
        info.m_friction = default_material_values.dynamic_friction;
        info.m_restitution = default_material_values.restitution;
        if (physx::RigidDynamic* dynamic = actor->physx_actor->as_rigid_dynamic()) {
            btRigidBody* engine_body = dynamic->bullet_body();
            info.m_mass = 1.0f / engine_body->getInvMass();
            btVector3 inverse = engine_body->getInvInertiaDiagLocal();
            info.m_localInertia = btVector3(1 / inverse.x(), 1 / inverse.y(), 1 / inverse.z());
            info.m_linearDamping = engine_body->getLinearDamping();
            info.m_angularDamping = engine_body->getAngularDamping();
        }
        raw_->addRigidBody(new btRigidBody(info));
    }

    LineObjectSet lines_;
    std::unique_ptr<PhysicsSdk> sdk_;
    PhysxWorld* world_ = nullptr;
    std::vector<Actor*> actors_;
    physx::TriangleMesh* mesh_ = nullptr;
    physx::ConvexMesh* convex_ = nullptr;

    std::unique_ptr<btDefaultCollisionConfiguration> configuration_;
    std::unique_ptr<btCollisionDispatcher> dispatcher_;
    std::unique_ptr<btDbvtBroadphase> broadphase_;
    std::unique_ptr<btSequentialImpulseConstraintSolver> solver_;
    std::unique_ptr<btDiscreteDynamicsWorld> raw_;
    std::vector<std::unique_ptr<btCollisionShape>> shapes_;
};

template <SceneKind kind, bool events> void BM_engine(benchmark::State& state) {
    Scenes scenes(kind, events);
    for (auto _ : state)
        scenes.step_engine();
}

template <SceneKind kind, bool events> void BM_bullet(benchmark::State& state) {
    Scenes scenes(kind, events);
    for (auto _ : state)
        scenes.step_raw(events);
}

void BM_engine_boxes_quiet(benchmark::State& s) {
    BM_engine<SceneKind::boxes, false>(s);
}
void BM_bullet_boxes_quiet(benchmark::State& s) {
    BM_bullet<SceneKind::boxes, false>(s);
}
void BM_engine_boxes_events(benchmark::State& s) {
    BM_engine<SceneKind::boxes, true>(s);
}
void BM_bullet_boxes_events(benchmark::State& s) {
    BM_bullet<SceneKind::boxes, true>(s);
}
void BM_engine_convex_quiet(benchmark::State& s) {
    BM_engine<SceneKind::convex, false>(s);
}
void BM_bullet_convex_quiet(benchmark::State& s) {
    BM_bullet<SceneKind::convex, false>(s);
}
void BM_engine_convex_events(benchmark::State& s) {
    BM_engine<SceneKind::convex, true>(s);
}
void BM_bullet_convex_events(benchmark::State& s) {
    BM_bullet<SceneKind::convex, true>(s);
}

BENCHMARK(BM_engine_boxes_quiet)->Iterations(steps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bullet_boxes_quiet)->Iterations(steps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_engine_boxes_events)->Iterations(steps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bullet_boxes_events)->Iterations(steps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_engine_convex_quiet)->Iterations(steps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bullet_convex_quiet)->Iterations(steps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_engine_convex_events)->Iterations(steps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bullet_convex_events)->Iterations(steps)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace korvalin
