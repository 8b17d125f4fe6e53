/*
 * Checks how a scene takes its description, how simulate and fetch_results pair up, and which
 * thread carries out a step. The parameterised tests run with 0 and with 2 workers and expect the
 * same results from both. The last test uses a dispatcher that holds its tasks back, so that a
 * fetch which waits for a worker shows as a timeout. A scene keeps using its dispatcher, so it is
 * released before the dispatcher goes.
 */
#include "tests/platform_physx/physx_fixture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace korvalin::test {
namespace {

class SceneTest : public PhysxTest, public testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        PhysxTest::SetUp();
        dispatcher = physx::default_cpu_dispatcher_create(GetParam());
        ASSERT_NE(dispatcher, nullptr);
    }
    void TearDown() override {
        dispatcher->release();
        PhysxTest::TearDown();
    }

    physx::SceneDesc description() {
        physx::SceneDesc desc(physics->tolerances_scale());
        desc.gravity = {0.0f, 0.0f, -9.82f};
        desc.filter_shader = physx::default_simulation_filter_shader;
        desc.cpu_dispatcher = dispatcher;
        return desc;
    }

    physx::DefaultCpuDispatcher* dispatcher = nullptr;
};

TEST_P(SceneTest, KeepsItsDescriptionAndReadsItBack) {
    physx::TolerancesScale scale;
    scale.length = 2.0f;
    scale.speed = 5.0f;
    physx::SceneDesc desc(scale);
    // The defaults follow the scale. A length of 2 doubles the margin from 0.01 to 0.02 and the
    // correlation distance from 0.025 to 0.05, while a speed of 5 gives a threshold of 0.2 * 5 =
    // 1. The values for an unscaled description are checked further down.
    EXPECT_FLOAT_EQ(desc.mesh_contact_margin, 0.02f);
    EXPECT_FLOAT_EQ(desc.contact_correlation_distance, 0.05f);
    EXPECT_FLOAT_EQ(desc.bounce_threshold_velocity, 1.0f);

    desc = description();
    desc.flags = physx::scene_flag_enable_swept_integration;
    physx::Scene* scene = physics->create_scene(desc);
    ASSERT_NE(scene, nullptr);
    // Compared with the number and not with the constant, so that a change of the flag's value
    // fails here as well.
    EXPECT_EQ(scene->flags(), 4u);
    EXPECT_EQ(scene->gravity().z, -9.82f);
    EXPECT_FLOAT_EQ(scene->mesh_contact_margin(), 0.01f);
    EXPECT_FLOAT_EQ(scene->contact_correlation_distance(), 0.025f);
    EXPECT_FLOAT_EQ(scene->bounce_threshold_velocity(), 2.0f);
    EXPECT_EQ(scene->cpu_dispatcher(), dispatcher);
    EXPECT_EQ(scene->render_buffer().nb_lines(), 0u);
    scene->set_gravity({1.0f, 2.0f, 3.0f});
    EXPECT_EQ(scene->gravity().y, 2.0f);
    scene->release();
}

TEST_P(SceneTest, AnInvalidDescriptionIsRefusedWithCode4) {
    physx::SceneDesc no_dispatcher = description();
    no_dispatcher.cpu_dispatcher = nullptr;
    physx::SceneDesc no_shader = description();
    no_shader.filter_shader = nullptr;
    physx::SceneDesc no_margin = description();
    no_margin.mesh_contact_margin = 0.0f;
    // Each description is valid but for one field, so each refusal can be traced to that field,
    // and three refusals must leave three codes.
    for (const physx::SceneDesc& desc : {no_dispatcher, no_shader, no_margin})
        EXPECT_EQ(physics->create_scene(desc), nullptr);
    EXPECT_EQ(callbacks.taken_codes(), std::vector<int>(3, physx::error_invalid_parameter));
}

TEST_P(SceneTest, ASimulatedStepEndsWithItsFetch) {
    physx::Scene* scene = physics->create_scene(description());
    ASSERT_NE(scene, nullptr);
    EXPECT_FALSE(scene->fetch_results(true)) << "nothing was simulated";
    for (int i = 0; i < 3; ++i) {
        scene->simulate(1.0f / 60.0f);
        EXPECT_TRUE(scene->fetch_results(true));
    }
    EXPECT_NEAR(scene->simulated_time(), 0.05, 1e-6);
    EXPECT_TRUE(callbacks.taken_codes().empty());

    // A step of zero length is refused and leaves nothing pending, so the second call is accepted.
    // The third arrives while that step is still unfetched and is refused as an invalid operation:
    // three calls, two codes.
    scene->simulate(0.0f);
    scene->simulate(1.0f / 60.0f);
    scene->simulate(1.0f / 60.0f);
    EXPECT_EQ(callbacks.taken_codes(),
              (std::vector<int>{physx::error_invalid_parameter, physx::error_invalid_operation}));
    // Released with a step in flight: the step is fetched first.
    scene->release();
}

INSTANTIATE_TEST_SUITE_P(Workers, SceneTest, testing::Values(0u, 2u));

// A dispatcher with no loop workers whose every task waits on a thread of its own until the
// dispatcher lets tasks go (or a second has passed), then runs: what waits for a worker shows.
class HoldingDispatcher final : public physx::CpuDispatcher {
public:
    // Lets the tasks go before joining, or each held thread would first sit out its full second.
    // The joins keep the lock and the condition alive until no thread uses them any more.
    ~HoldingDispatcher() override {
        let_go();
        for (std::thread& thread : threads_)
            thread.join();
    }
    void submit_task(physx::BaseTask& task) override {
        threads_.emplace_back([this, &task] {
            {
                // The inner block gives up the lock before the task runs, so let_go(), timed_out()
                // and other held tasks are not blocked for as long as the task works.
                std::unique_lock<std::mutex> hold(lock_);
                // wait_for returns the value of go_ at its end. Once tasks have been let go it
                // returns true without waiting, and false means that the whole second passed.
                if (!wake_.wait_for(hold, std::chrono::seconds(1), [this] { return go_; }))
                    timed_out_ = true;
            }
            task.run();
            task.release();
        });
    }
    uint32_t worker_count() const override { return 0; }
    void let_go() {
        std::lock_guard<std::mutex> hold(lock_);
        go_ = true;
        wake_.notify_all();
    }
    bool timed_out() {
        std::lock_guard<std::mutex> hold(lock_);
        return timed_out_;
    }

private:
    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool go_ = false;
    bool timed_out_ = false;
};

// A step that no worker has taken yet runs on the fetching thread, whose fetch then returns at
// once: the step's task only has to be through the dispatcher before the next simulate submits
// it again, or the scene goes.
TEST_F(PhysxTest, AStepTheFetchingThreadRanIsFetchedWhileItsTaskWaitsForAWorker) {
    // Declared before the scene and destroyed after its release, since the scene submits its tasks
    // here.
    HoldingDispatcher dispatcher;
    physx::SceneDesc desc(physics->tolerances_scale());
    desc.filter_shader = physx::default_simulation_filter_shader;
    desc.cpu_dispatcher = &dispatcher;
    physx::Scene* scene = physics->create_scene(desc);
    ASSERT_NE(scene, nullptr);
    // Steps of 0.5 and 0.25 are exact in binary, so the sums 0.5 and 0.75 can be compared without
    // a tolerance.
    scene->simulate(0.5f);
    EXPECT_TRUE(scene->check_results(true));
    EXPECT_TRUE(scene->check_results(false)) << "ran here: its results are ready";
    EXPECT_TRUE(scene->fetch_results(true));
    // Checked before let_go(): a fetch that depended on the held task could only have returned
    // after the timeout, which would have set this.
    EXPECT_FALSE(dispatcher.timed_out()) << "the fetch waited for the task's worker";
    EXPECT_DOUBLE_EQ(scene->simulated_time(), 0.5);
    dispatcher.let_go();
    scene->simulate(0.25f);
    EXPECT_TRUE(scene->fetch_results(true));
    EXPECT_DOUBLE_EQ(scene->simulated_time(), 0.75);
    // Left unfetched, so the release has to deal with a step in flight.
    scene->simulate(0.25f);
    scene->release();
    EXPECT_FALSE(dispatcher.timed_out());
    EXPECT_TRUE(callbacks.taken_codes().empty());
}

} // namespace
} // namespace korvalin::test
