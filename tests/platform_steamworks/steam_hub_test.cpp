#include "platform/steamworks/steam_api.h"
#include "platform/steamworks/steam_controller.h"
#include "platform/steamworks/steam_hub.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin::steamworks {
namespace {

// Records what it is run with; optionally unregisters another listener from inside its run.
struct Listener final : SteamCallbackBase {
    explicit Listener(uint8_t kind) { flags = kind; }
    void run(void* param, bool io_failure, uint64_t api_call) override {
        runs.push_back({read(param), io_failure, api_call});
    }
    void run(void* param) override {
        runs.push_back({read(param), false, 0});
        if (unregister_on_run)
            unregister_callback(unregister_on_run);
    }
    int parameter_size() const override { return 8; }
    static uint64_t read(void* param) {
        uint64_t value;
        std::memcpy(&value, param, 8);
        return value;
    }

    struct Run {
        uint64_t value;
        bool io_failure;
        uint64_t api_call;
    };
    std::vector<Run> runs;
    SteamCallbackBase* unregister_on_run = nullptr;
};

class SteamHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub_reset();
        hub_add_user({0x0110000100000001, "Ada", "English", "GB"});
        hub_add_user({0x0110000100000002, "Bo", "arabic", "EG", false, true});
        first = hub_create_context(0x0110000100000001, 480);
        second = hub_create_context(0x0110000100000002, 480);
        hub_set_current_context(first);
        ASSERT_TRUE(api_init());
    }
    void TearDown() override { hub_reset(); }

    void post(SteamHubContext* context, int32_t id, uint64_t value, bool game_server) {
        hub_post_callback(context, id, &value, sizeof value, game_server);
    }

    SteamHubContext* first = nullptr;
    SteamHubContext* second = nullptr;
};

TEST_F(SteamHubTest, WithoutACurrentContextInitFailsAndEveryAccessorIsNull) {
    hub_set_current_context(nullptr);
    EXPECT_FALSE(api_init());
    EXPECT_FALSE(is_steam_running());
    EXPECT_EQ(steam_user(), nullptr);
    EXPECT_EQ(steam_friends(), nullptr);
    EXPECT_EQ(steam_apps(), nullptr);
    EXPECT_EQ(steam_utils(), nullptr);
    EXPECT_EQ(steam_client(), nullptr);
    EXPECT_EQ(steam_controller(), nullptr);
    EXPECT_EQ(steam_networking(), nullptr);
    // A context that is current but not started answers nothing either.
    hub_set_current_context(second);
    EXPECT_EQ(steam_user(), nullptr);
}

TEST_F(SteamHubTest, DestroyingAContextAResetTookAlreadyDoesNothing) {
    hub_reset();
    hub_destroy_context(first); // freed by the reset: a second free would be caught here
    EXPECT_EQ(hub_current_context(), nullptr);
    SteamHubContext* fresh = hub_create_context(0x0110000100000001, 480);
    hub_destroy_context(fresh);
    hub_destroy_context(fresh);
}

TEST_F(SteamHubTest, ContextsAnswerForTheirOwnUserAndEachInterfaceCanBeMissing) {
    ASSERT_NE(steam_user(), nullptr);
    EXPECT_EQ(steam_user()->steam_id(), 0x0110000100000001u);
    EXPECT_TRUE(steam_user()->logged_on());
    EXPECT_STREQ(steam_apps()->current_game_language(), "English");
    EXPECT_STREQ(steam_friends()->persona_name(0x0110000100000002), "Bo");
    EXPECT_STREQ(steam_friends()->persona_name(99), "");
    EXPECT_EQ(steam_utils()->app_id(), 480u);

    hub_set_current_context(second);
    ASSERT_TRUE(api_init());
    EXPECT_EQ(steam_user()->steam_id(), 0x0110000100000002u);
    EXPECT_FALSE(steam_user()->logged_on());
    EXPECT_TRUE(steam_apps()->is_low_violence());
    EXPECT_STREQ(steam_utils()->ip_country(), "EG");

    const SteamInterface kinds[] = {SteamInterface::user,   SteamInterface::friends,
                                    SteamInterface::apps,   SteamInterface::utils,
                                    SteamInterface::client, SteamInterface::controller,
                                    SteamInterface::networking};
    for (SteamInterface kind : kinds)
        hub_set_interface_missing(second, kind, true);
    EXPECT_EQ(steam_user(), nullptr);
    EXPECT_EQ(steam_friends(), nullptr);
    EXPECT_EQ(steam_apps(), nullptr);
    EXPECT_EQ(steam_utils(), nullptr);
    EXPECT_EQ(steam_client(), nullptr);
    EXPECT_EQ(steam_controller(), nullptr);
    EXPECT_EQ(steam_networking(), nullptr);
    hub_set_interface_missing(second, SteamInterface::user, false);
    EXPECT_NE(steam_user(), nullptr);
}

TEST_F(SteamHubTest, CallbacksRunOnlyInTheirOwnContextsRunOfTheirKind) {
    Listener client(0), server(SteamCallbackBase::game_server_flag), other_id(0);
    register_callback(&client, 1202);
    register_callback(&server, 1202);
    register_callback(&other_id, 1203);
    EXPECT_TRUE(client.flags & SteamCallbackBase::registered_flag);
    EXPECT_EQ(client.callback_id, 1202);

    post(first, 1202, 7, false);
    post(first, 1202, 8, true);
    post(second, 1202, 9, false);
    game_server_run_callbacks();
    ASSERT_EQ(server.runs.size(), 1u);
    EXPECT_EQ(server.runs[0].value, 8u);
    EXPECT_TRUE(client.runs.empty());
    run_callbacks();
    ASSERT_EQ(client.runs.size(), 1u);
    EXPECT_EQ(client.runs[0].value, 7u);
    EXPECT_TRUE(other_id.runs.empty());
    run_callbacks(); // queues are drained by their run
    EXPECT_EQ(client.runs.size(), 1u);

    unregister_callback(&client);
    unregister_callback(&server);
    unregister_callback(&other_id);
    EXPECT_FALSE(client.flags & SteamCallbackBase::registered_flag);
    EXPECT_EQ(hub_registration_count(first), 0u);
}

TEST_F(SteamHubTest, AListenerUnregisteredByAnotherDuringTheRunIsNotCalled) {
    Listener a(0), b(0);
    register_callback(&a, 1005);
    register_callback(&b, 1005);
    a.unregister_on_run = &b;
    post(first, 1005, 1, false);
    run_callbacks();
    EXPECT_EQ(a.runs.size(), 1u);
    EXPECT_TRUE(b.runs.empty());
    unregister_callback(&a);
}

TEST_F(SteamHubTest, ACallResultRunsOnceForItsHandleAndAShortParameterReadsZeros) {
    Listener result(0), server_result(SteamCallbackBase::game_server_flag);
    uint64_t handle = hub_begin_call(first);
    uint64_t server_handle = hub_begin_call(first);
    EXPECT_NE(handle, 0u);
    EXPECT_NE(handle, server_handle);
    register_call_result(&result, handle);
    register_call_result(&server_result, server_handle);

    uint8_t one_byte = 5;
    hub_complete_call(first, handle, &one_byte, 1, true);
    hub_complete_call(first, server_handle, &one_byte, 1, false);
    hub_complete_call(first, handle, &one_byte, 1, false); // a second completion: nobody hears it
    run_callbacks();
    ASSERT_EQ(result.runs.size(), 1u);
    EXPECT_EQ(result.runs[0].value, 5u);
    EXPECT_TRUE(result.runs[0].io_failure);
    EXPECT_EQ(result.runs[0].api_call, handle);
    EXPECT_FALSE(result.flags & SteamCallbackBase::registered_flag);
    EXPECT_TRUE(server_result.runs.empty());
    game_server_run_callbacks();
    EXPECT_EQ(server_result.runs.size(), 1u);
    EXPECT_EQ(hub_registration_count(first), 0u);
}

TEST_F(SteamHubTest, TheControllerAnswersOnlyWhenTheContextHasOne) {
    SteamControllerApi* controller = steam_controller();
    ASSERT_NE(controller, nullptr);
    SteamControllerState state;
    EXPECT_TRUE(controller->init("data/steam_controller.vdf"));
    EXPECT_EQ(hub_controller_configuration(first), "data/steam_controller.vdf");
    EXPECT_FALSE(controller->controller_state(0, state));
    hub_add_controller(first);
    EXPECT_TRUE(controller->controller_state(0, state));
    EXPECT_FALSE(controller->controller_state(1, state));
    controller->shutdown();
    EXPECT_FALSE(controller->controller_state(0, state));
}

} // namespace
} // namespace korvalin::steamworks
