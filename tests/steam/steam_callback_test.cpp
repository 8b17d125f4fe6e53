/*
 * Checks that callbacks and call results reach the member functions they were bound to. An owner
 * holds a client callback, a game server callback and a call result, and its handlers append what
 * arrives to vectors. The tests queue answers in the hub, let run_callbacks() or
 * game_server_run_callbacks() deliver them, and then read the vectors.
 */
#include "steam/steam_callback.h"
#include "tests/steam/steam_fixture.h"

#include <vector>

namespace korvalin {
namespace {

struct __attribute__((packed)) Answer {
    u32 value;
};

// Both callbacks listen to the same id, 1202, and differ in the last argument alone, so a mix-up
// of client and game server would show as a value in the wrong vector.
struct Owner {
    Owner()
        : client(this, &Owner::on_client, 1202, false),
          server(this, &Owner::on_server, 1202, true),
          result(this, &Owner::on_result, 513, false) {}
    void on_client(const Answer& answer) { client_values.push_back(answer.value); }
    void on_server(const Answer& answer) { server_values.push_back(answer.value); }
    void on_result(const Answer& answer, bool io_failure) {
        results.push_back({answer.value, io_failure});
    }

    SteamCallback<Owner, Answer> client;
    SteamCallback<Owner, Answer> server;
    SteamCallResult<Owner, Answer> result;
    std::vector<u32> client_values;
    std::vector<u32> server_values;
    std::vector<std::pair<u32, bool>> results;
};

class SteamCallbackTest : public test::SteamHubFixture {
protected:
    void SetUp() override {
        SteamHubFixture::SetUp();
        ASSERT_TRUE(steamworks::api_init());
    }
    void post(u32 value, bool game_server) {
        Answer answer{value};
        steamworks::hub_post_callback(english, 1202, &answer, sizeof answer, game_server);
    }
    void complete(u64 handle, u32 value, bool io_failure) {
        Answer answer{value};
        steamworks::hub_complete_call(english, handle, &answer, sizeof answer, io_failure);
    }
};

TEST_F(SteamCallbackTest, CallbacksRegisterAtConstructionAndRunOnlyInTheirKindsRun) {
    Owner owner;
    EXPECT_TRUE(owner.client.flags & steamworks::SteamCallbackBase::registered_flag);
    // Bit 2 marks the callback as one for the game server.
    EXPECT_EQ(owner.server.flags & 2, 2);
    EXPECT_EQ(owner.client.parameter_size(), 4);
    post(1, false);
    post(2, true);
    steamworks::run_callbacks();
    EXPECT_EQ(owner.client_values, std::vector<u32>{1});
    EXPECT_TRUE(owner.server_values.empty());
    steamworks::game_server_run_callbacks();
    EXPECT_EQ(owner.server_values, std::vector<u32>{2});
}

TEST_F(SteamCallbackTest, ACallResultRunsOnceForItsOwnHandleWithTheIoFailure) {
    Owner owner;
    u64 first = steamworks::hub_begin_call(english);
    u64 second = steamworks::hub_begin_call(english);
    // Armed for the first handle although the second completes earlier, so delivery has to go by
    // handle and not by order.
    owner.result.arm(first);
    complete(second, 20, false); // not armed for: dropped
    complete(first, 10, true);
    steamworks::run_callbacks();
    ASSERT_EQ(owner.results.size(), 1u);
    EXPECT_EQ(owner.results[0], std::make_pair(10u, true));
    // Running disarms the result and sets its handle back to 0.
    EXPECT_EQ(owner.result.api_call(), 0u);
    // A stray run for another handle does nothing.
    Answer answer{30};
    owner.result.run(&answer, false, second);
    EXPECT_EQ(owner.results.size(), 1u);
}

TEST_F(SteamCallbackTest, ReArmingUnregistersTheOldHandleAndDestructionEveryRegistration) {
    size_t before = steamworks::hub_registration_count(english);
    {
        Owner owner;
        u64 old_call = steamworks::hub_begin_call(english);
        u64 new_call = steamworks::hub_begin_call(english);
        owner.result.arm(old_call);
        owner.result.arm(new_call);
        // Two callbacks and one armed handle; a handle left over from the first arm() would make
        // it four.
        EXPECT_EQ(steamworks::hub_registration_count(english), before + 3);
        complete(old_call, 1, false);
        complete(new_call, 2, false);
        steamworks::run_callbacks();
        EXPECT_EQ(owner.results, (std::vector<std::pair<u32, bool>>{{2, false}}));
        // Armed again and not completed, so that the destructor has a live registration to remove.
        owner.result.arm(steamworks::hub_begin_call(english));
    }
    EXPECT_EQ(steamworks::hub_registration_count(english), before);
}

} // namespace
} // namespace korvalin
