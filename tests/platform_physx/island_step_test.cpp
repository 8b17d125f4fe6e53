// A step shared between threads: islands solved on several threads, bodies predicted and
// integrated in ranges, the step run by a worker or by the fetching thread. None of it may change
// a result, so a scene stepped with any number of dispatcher workers ends in the same bits.
#include "platform/physx/step_crew.h"
#include "tests/platform_physx/physx_fixture.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

namespace korvalin::test {
namespace {

struct BodyState {
    physx::Transform pose;
    physx::Vec3 linear;
    physx::Vec3 angular;
};

class IslandStepTest : public PhysxTest {
protected:
    // Separate stacks of boxes dropped with a twist so that they topple, each its own island; a
    // field of single boxes; a kinematic paddle sweeping through two of them (islands that reach a
    // moving body outside themselves); and a chain of three boxes on spherical joints. Stepped 150
    // times; every other step is left to the workers (fetched only once they report it done), the
    // others are fetched at once, which runs them on the test's thread when no worker has taken
    // them yet.
    std::vector<BodyState> run(uint32_t workers) {
        physx::DefaultCpuDispatcher* dispatcher = physx::default_cpu_dispatcher_create(workers);
        physx::SceneDesc desc(physics->tolerances_scale());
        desc.gravity = {0.0f, 0.0f, -9.82f};
        desc.filter_shader = physx::default_simulation_filter_shader;
        desc.cpu_dispatcher = dispatcher;
        physx::Scene* scene = physics->create_scene(desc);
        physx::Material* material = physics->create_material(0.6f, 0.5f, 0.1f);
        constexpr physx::FilterData solid_pair{1, 1, 0, 0};

        std::vector<physx::RigidActor*> actors;
        auto add = [&](physx::RigidActor* actor, const physx::Geometry& geometry) {
            physx::Shape* shape = actor->create_shape(geometry, &material, 1, physx::Transform());
            shape->set_simulation_filter_data(solid_pair);
            scene->add_actor(*actor);
            actors.push_back(actor);
            return actor;
        };
        add(physics->create_rigid_static(at(0, 0, -1)), physx::BoxGeometry{{40, 40, 1}});
        std::vector<physx::RigidDynamic*> bodies;
        for (int stack = 0; stack < 6; ++stack) {
            for (int level = 0; level < 4; ++level) {
                float x = float(stack % 3) * 4.0f;
                float y = float(stack / 3) * 4.0f;
                float half_turn = 0.1f * float(level);
                physx::Transform pose{{0.0f, 0.0f, std::sin(half_turn), std::cos(half_turn)},
                                      {x + 0.1f * float(level), y, 0.5f + 1.2f * float(level)}};
                bodies.push_back(static_cast<physx::RigidDynamic*>(add(
                    physics->create_rigid_dynamic(pose), physx::BoxGeometry{{0.4f, 0.4f, 0.4f}})));
            }
        }
        // A field of boxes dropped apart, enough for the per-body phases to be shared out.
        for (int row = 0; row < 24; ++row)
            for (int column = 0; column < 25; ++column)
                bodies.push_back(static_cast<physx::RigidDynamic*>(
                    add(physics->create_rigid_dynamic(at(16.0f + float(column), -12.0f + float(row),
                                                         0.3f + 0.01f * float(row))),
                        physx::BoxGeometry{{0.2f, 0.2f, 0.2f}})));
        auto* paddle = static_cast<physx::RigidDynamic*>(add(
            physics->create_rigid_dynamic(at(-2, 0, 0.5f)), physx::BoxGeometry{{0.2f, 3, 0.5f}}));
        paddle->set_rigid_dynamic_flag(physx::rigid_dynamic_flag_kinematic, true);
        std::vector<physx::SphericalJoint*> joints;
        physx::RigidActor* previous = nullptr;
        for (int link = 0; link < 3; ++link) {
            auto* box = static_cast<physx::RigidDynamic*>(
                add(physics->create_rigid_dynamic(at(-6, 8, 3.0f + float(link))),
                    physx::BoxGeometry{{0.3f, 0.3f, 0.3f}}));
            bodies.push_back(box);
            if (previous)
                joints.push_back(physx::spherical_joint_create(
                    *physics, previous, at(0, 0.5f, 0.5f), box, at(0, 0, -0.5f)));
            previous = box;
        }

        for (int i = 0; i < 150; ++i) {
            paddle->set_kinematic_target(at(-2.0f + 0.06f * float(i), 0, 0.5f));
            scene->simulate(1.0f / 60.0f);
            if (i % 2)
                while (!scene->check_results(false)) {
                }
            EXPECT_TRUE(scene->fetch_results(true));
        }

        std::vector<BodyState> states;
        for (physx::RigidDynamic* body : bodies)
            states.push_back(
                {body->global_pose(), body->linear_velocity(), body->angular_velocity()});
        for (physx::SphericalJoint* joint : joints)
            joint->release();
        scene->release();
        for (physx::RigidActor* actor : actors)
            actor->release();
        material->release();
        dispatcher->release();
        return states;
    }
};

TEST_F(IslandStepTest, AnyNumberOfWorkersEndsInTheSameBits) {
    std::vector<BodyState> alone = run(0);
    ASSERT_EQ(alone.size(), 627u);
    // The scene moved: the stacks fell over and the paddle pushed what it met.
    float lowest_top = 10.0f;
    for (int stack = 0; stack < 6; ++stack)
        lowest_top = std::min(lowest_top, alone[size_t(stack * 4 + 3)].pose.p.z);
    EXPECT_LT(lowest_top, 3.0f);
    for (uint32_t workers : {1u, 3u, 7u}) {
        std::vector<BodyState> shared = run(workers);
        ASSERT_EQ(shared.size(), alone.size());
        for (size_t i = 0; i < alone.size(); ++i)
            EXPECT_EQ(std::memcmp(&shared[i], &alone[i], sizeof(BodyState)), 0)
                << "body " << i << " with " << workers << " workers";
    }
    EXPECT_TRUE(callbacks.taken_codes().empty());
}

// A loop's first item (the islands' largest) runs on the stepping thread, in its slot, whoever
// joins: a helper woken for the loop must not take it while that thread is still waking it.
TEST_F(IslandStepTest, TheSteppingThreadRunsEveryLoopsFirstItem) {
    physx::DefaultCpuDispatcher* dispatcher = physx::default_cpu_dispatcher_create(3);
    ASSERT_NE(dispatcher, nullptr);
    {
        physx::StepCrew crew(*dispatcher);
        struct Seen {
            std::thread::id thread;
            uint32_t slot = 99;
            std::atomic<uint32_t> runs{0};
        };
        for (int loop = 0; loop < 200; ++loop) {
            Seen seen;
            crew.begin_step();
            crew.run(
                [](void* context, uint32_t item, uint32_t slot) {
                    auto& seen = *static_cast<Seen*>(context);
                    if (item == 0) {
                        seen.thread = std::this_thread::get_id();
                        seen.slot = slot;
                    }
                    seen.runs.fetch_add(1);
                },
                &seen, 16);
            crew.end_step();
            ASSERT_EQ(seen.runs.load(), 16u);
            ASSERT_EQ(seen.thread, std::this_thread::get_id()) << "loop " << loop;
            ASSERT_EQ(seen.slot, 0u);
        }
    }
    dispatcher->release();
}

} // namespace
} // namespace korvalin::test
