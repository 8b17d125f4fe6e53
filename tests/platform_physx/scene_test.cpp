#include "tests/platform_physx/physx_fixture.h"

#include <pthread.h>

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
    EXPECT_FLOAT_EQ(desc.mesh_contact_margin, 0.02f);
    EXPECT_FLOAT_EQ(desc.contact_correlation_distance, 0.05f);
    EXPECT_FLOAT_EQ(desc.bounce_threshold_velocity, 1.0f);

    desc = description();
    desc.flags = physx::scene_flag_enable_swept_integration;
    physx::Scene* scene = physics->create_scene(desc);
    ASSERT_NE(scene, nullptr);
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

    scene->simulate(0.0f);
    scene->simulate(1.0f / 60.0f);
    scene->simulate(1.0f / 60.0f);
    EXPECT_EQ(callbacks.taken_codes(),
              (std::vector<int>{physx::error_invalid_parameter, physx::error_invalid_operation}));
    // Released with a step in flight: the step is fetched first.
    scene->release();
}

INSTANTIATE_TEST_SUITE_P(Workers, SceneTest, testing::Values(0u, 2u));

} // namespace
} // namespace korvalin::test
