// A foundation for tests of the physics layer: memory from the C heap, counted; every error
// report kept, in order.
#pragma once

#include "platform/physx/physx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace korvalin::test {

class CountingCallbacks final : public physx::AllocatorCallback, public physx::ErrorCallback {
public:
    void* allocate(size_t size, const char*, const char*, int) override {
        void* block = std::aligned_alloc(16, (size + 15) & ~size_t(15));
        if (block)
            live.fetch_add(1);
        return block;
    }
    void deallocate(void* pointer) override {
        if (pointer)
            live.fetch_sub(1);
        std::free(pointer);
    }
    void report_error(physx::ErrorCode code, const char* message, const char*, int) override {
        std::lock_guard<std::mutex> hold(lock);
        codes.push_back(code);
        messages.push_back(message);
    }

    std::vector<int> taken_codes() {
        std::lock_guard<std::mutex> hold(lock);
        return std::exchange(codes, {});
    }

    std::atomic<int64_t> live{0};
    std::mutex lock;
    std::vector<int> codes;
    std::vector<std::string> messages;
};

// A foundation and a physics object with height fields, for one test.
class PhysxTest : public testing::Test {
protected:
    void SetUp() override {
        foundation = physx::create_foundation(physx::physics_version, callbacks, callbacks);
        ASSERT_NE(foundation, nullptr);
        physics = physx::create_base_physics(physx::physics_version, *foundation,
                                             physx::TolerancesScale(), false, nullptr);
        ASSERT_NE(physics, nullptr);
        physx::register_height_fields(*physics);
    }
    void TearDown() override {
        if (physics)
            physics->release();
        if (foundation)
            foundation->release();
        EXPECT_EQ(callbacks.live.load(), 0) << "the layer left memory behind";
    }

    CountingCallbacks callbacks;
    physx::Foundation* foundation = nullptr;
    physx::Physics* physics = nullptr;
};

// word0 1 on both shapes resolves their contact; word3 1 on either suppresses the pair. Every
// pair reports its touches, and a pair without a trigger its contact points.
inline physx::FilterFlags test_shader(physx::FilterObjectAttributes attributes0,
                                      physx::FilterData data0,
                                      physx::FilterObjectAttributes attributes1,
                                      physx::FilterData data1, physx::PairFlags& flags, const void*,
                                      uint32_t) {
    if (data0.word3 || data1.word3)
        return physx::filter_flag_suppress;
    flags = physx::pair_flag_notify_touch_found | physx::pair_flag_notify_touch_persists |
            physx::pair_flag_notify_touch_lost;
    if ((attributes0 | attributes1) & physx::filter_object_trigger)
        return 0;
    flags |= physx::pair_flag_notify_contact_points;
    if (data0.word0 && data1.word0)
        flags |= physx::pair_flag_resolve_contacts;
    return 0;
}

constexpr physx::FilterData solid{1, 0, 0, 0};
constexpr physx::FilterData ghost{0, 0, 0, 0};
constexpr physx::FilterData suppressed{1, 0, 0, 1};

// A query that reports where it hit: the point, the normal and the distance.
constexpr physx::SceneQueryFlags located =
    physx::scene_query_impact | physx::scene_query_normal | physx::scene_query_distance;

inline physx::Transform at(float x, float y, float z) {
    return {physx::Quat(), {x, y, z}};
}

// A scene of one physics object, with the test filter shader, a dispatcher without workers and one
// material, and short ways to put actors into it.
class ActorTest : public PhysxTest {
protected:
    void SetUp() override {
        PhysxTest::SetUp();
        dispatcher = physx::default_cpu_dispatcher_create(0);
        physx::SceneDesc desc(physics->tolerances_scale());
        desc.gravity = {0.0f, 0.0f, -9.82f};
        desc.filter_shader = test_shader;
        desc.cpu_dispatcher = dispatcher;
        desc.simulation_event_callback = events;
        scene = physics->create_scene(desc);
        ASSERT_NE(scene, nullptr);
        material = physics->create_material(0.5f, 0.5f, 0.0f);
    }
    void TearDown() override {
        material->release();
        scene->release();
        dispatcher->release();
        PhysxTest::TearDown();
    }

    void step(int count = 1) {
        for (int i = 0; i < count; ++i) {
            scene->simulate(1.0f / 60.0f);
            scene->fetch_results(true);
        }
    }

    // A static slab whose top face is at z = 0.
    physx::Shape* ground(physx::FilterData filter = solid, uint32_t flags = 1 | 2) {
        physx::RigidStatic* slab = physics->create_rigid_static(at(0, 0, -1));
        physx::Shape* shape = slab->create_shape(physx::BoxGeometry{{10, 10, 1}}, &material, 1,
                                                 physx::Transform(), flags);
        shape->set_simulation_filter_data(filter);
        scene->add_actor(*slab);
        return shape;
    }

    physx::RigidDynamic* dropped(const physx::Geometry& geometry, float z,
                                 physx::FilterData filter = solid) {
        physx::RigidDynamic* body = physics->create_rigid_dynamic(at(0, 0, z));
        physx::Shape* shape = body->create_shape(geometry, &material, 1, physx::Transform());
        shape->set_simulation_filter_data(filter);
        scene->add_actor(*body);
        return body;
    }

    physx::Shape* first_shape(physx::RigidActor& actor) {
        physx::Shape* shape = nullptr;
        actor.get_shapes(&shape, 1);
        return shape;
    }

    // Set before SetUp to hear the scene's reports.
    physx::SimulationEventCallback* events = nullptr;
    physx::DefaultCpuDispatcher* dispatcher = nullptr;
    physx::Scene* scene = nullptr;
    physx::Material* material = nullptr;
};

} // namespace korvalin::test
