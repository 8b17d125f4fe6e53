// Two processes linked to the hub program: one runs a game server and owns a lobby, the other
// finds the server by a ping, reads its rules, joins the lobby and exchanges packets with the
// server's own id, within a time bound.
#include "foundation/types.h"
#include "platform/steamworks/steam_api.h"
#include "platform/steamworks/steam_game_server_api.h"
#include "platform/steamworks/steam_hub.h"
#include "platform/steamworks/steam_matchmaking_servers_api.h"
#include "tests/platform_steamworks/hub_user_ids.h"
#include "tests/steam/steam_hub_link_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/hub_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace korvalin::steam_hub_game_server_link_test {
namespace {

using namespace steamworks;
using Clock = std::chrono::steady_clock;

using test::ada, test::bo;
constexpr u32 loopback = 0x7F000001;

// Serves for both a ping and a rules query. The state is 0 while waiting, 1 when the answer is
// complete and 2 on failure; single rules are gathered without touching it, so a wait ends only
// after the last one.
struct Answers final : SteamPingResponse, SteamRulesResponse {
    void server_responded(const GameServerDetails& answer) override {
        details = answer;
        state = 1;
    }
    void server_failed_to_respond() override { state = 2; }
    void rules_responded(const char* rule, const char* value) override {
        rules += std::string(rule) + "=" + value + ";";
    }
    void rules_failed_to_respond() override { state = 2; }
    void rules_refresh_complete() override { state = 1; }
    GameServerDetails details;
    std::string rules;
    int state = 0;
};

// Takes the state by reference because run_callbacks changes it during the loop. A failure and a
// timeout both give false.
bool wait_for(const int& state, Clock::time_point deadline) {
    while (state == 0 && Clock::now() < deadline) {
        run_callbacks();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return state == 1;
}

// The client process; its exit code names the step that failed.
int client(int lobby_pipe) {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    if (!api_init())
        return 10;
    u64 lobby = 0;
    pollfd wait{lobby_pipe, POLLIN, 0};
    // The read waits for the lobby's id, and poll bounds that wait. If the other process ends
    // without writing, the pipe closes, the read gives 0 bytes and the exit code is 11.
    if (poll(&wait, 1, 20000) <= 0 || read(lobby_pipe, &lobby, sizeof lobby) != sizeof lobby)
        return 11;

    // The server is up once the lobby is: its ping answers its id, and its rules.
    Answers ping, rules;
    // Ping and rules go to the query port, 27016. The game port, 27015, appears only in the
    // session state further down.
    steam_matchmaking_servers()->ping_server(loopback, 27016, &ping);
    if (!wait_for(ping.state, deadline) || std::string(ping.details.name) != "Arena")
        return 12;
    // The ping is the client's only source for the server's id, which all packets below are
    // addressed to.
    u64 server = ping.details.steam_id;
    steam_matchmaking_servers()->server_rules(loopback, 27016, &rules);
    if (!wait_for(rules.state, deadline) || rules.rules != "mode=ctf;")
        return 13;

    // Id 0 listens to no callback, only to the call result bound on the next line.
    test::HeardEvent entered(0);
    register_call_result(&entered, steam_matchmaking()->join_lobby(lobby));
    while (entered.count == 0 && Clock::now() < deadline)
        run_callbacks();
    LobbyEnter enter;
    std::memcpy(&enter, entered.last, sizeof enter);
    SteamMatchmakingApi* matchmaking = steam_matchmaking();
    if (enter.response != chat_room_enter_success || matchmaking->lobby_member_count(lobby) != 2 ||
        matchmaking->lobby_owner(lobby) != ada ||
        std::string(matchmaking->lobby_data(lobby, "server")) != "Arena")
        return 14;

    SteamNetworkingApi* net = steam_networking();
    // Sending the first packet is what asks the server for a session. The reply can only arrive
    // after the other process has accepted it.
    if (!net->send_p2p_packet(server, "hello", 5, p2p_reliable, 0))
        return 15;
    char bytes[16];
    u32 size = 0;
    u64 from = 0;
    while (Clock::now() < deadline) {
        if (net->read_p2p_packet(bytes, sizeof bytes, size, from, 0))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    P2PSessionState state;
    // If the deadline passed without a packet, from is still 0 and the first comparison fails, so
    // bytes is not looked at.
    if (from != server || std::string(bytes, size) != "welcome" ||
        !net->p2p_session_state(server, state) || state.remote_ip != loopback ||
        state.remote_port != 27015)
        return 16;
    api_shutdown();
    return 0;
}

using SteamHubGameServerLinkTest = test::SteamHubLinkTest;

TEST_F(SteamHubGameServerLinkTest, AClientFindsTheServerJoinsItsLobbyAndTalksToItsId) {
    test::HubProgram hub(KORVALIN_STEAM_HUB_PROGRAM, {"110000100000001:Ada", "110000100000002:Bo"});
    ASSERT_NE(hub.port(), 0u);
    int lobby_pipe = -1;
    // The fork comes before this process links itself or starts the API, so the child inherits no
    // open link and sets up its own as Bo.
    pid_t pid = fork_client(
        [&](int read_end) {
            link_as(hub, "Bo");
            return client(read_end);
        },
        lobby_pipe);
    ASSERT_GT(pid, 0);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);

    link_as(hub, "Ada");
    ASSERT_TRUE(api_init());
    // Both listen on the game server's side, whose callbacks are run by game_server_run_callbacks.
    // They are registered before the logon so that its answer is not missed.
    test::HeardEvent policy(policy_response_callback, true),
        requests(p2p_session_request_callback, true);
    ASSERT_TRUE(
        game_server_init(0, 8766, 27015, 27016, server_mode_authentication_and_secure, "1.0"));
    SteamGameServerApi* server = steam_game_server();
    ASSERT_NE(server, nullptr);
    server->set_server_name("Arena");
    server->set_key_value("mode", "ctf");
    server->log_on_anonymous();
    // A single run has to be enough: there is no loop here waiting for the policy answer.
    game_server_run_callbacks();
    ASSERT_EQ(policy.count, 1) << "the policy answer comes from the hub program";
    EXPECT_EQ(policy.last[0], 1);
    u64 server_id = server->server_steam_id();
    // Bits 52 to 55 of a Steam id hold the account type, and 4 is an anonymous game server. An
    // ordinary user such as 0x110000100000001 gives 1.
    EXPECT_EQ(server_id >> 52 & 0xF, 4u);

    test::HeardEvent created(0);
    register_call_result(&created, steam_matchmaking()->create_lobby(2, 4));
    // The lobby belongs to the user, not the game server, so its result comes through
    // run_callbacks.
    while (created.count == 0 && Clock::now() < deadline)
        run_callbacks();
    LobbyCreated lobby;
    std::memcpy(&lobby, created.last, sizeof lobby);
    ASSERT_EQ(lobby.result, result_ok);
    ASSERT_TRUE(steam_matchmaking()->set_lobby_data(lobby.lobby, "server", "Arena"));
    // Writing the id lets the client go on. The server's name, its rule and the lobby's data are
    // all set before this, because the client checks them as soon as it wakes.
    ASSERT_EQ(write(lobby_pipe, &lobby.lobby, sizeof lobby.lobby), ssize_t(sizeof lobby.lobby));

    // The server accepts the client's session and answers its packet.
    SteamNetworkingApi* server_net = steam_game_server_networking();
    bool answered = false;
    while (!answered && Clock::now() < deadline) {
        game_server_run_callbacks();
        // The count is not reset, so once a request has been heard the session is accepted again
        // on each pass. The remote id is the first 8 bytes of the callback.
        if (requests.count > 0) {
            u64 remote;
            std::memcpy(&remote, requests.last, sizeof remote);
            server_net->accept_p2p_session(remote);
        }
        char bytes[16];
        u32 size = 0;
        u64 from = 0;
        if (server_net->read_p2p_packet(bytes, sizeof bytes, size, from, 0)) {
            EXPECT_EQ(from, bo);
            EXPECT_EQ(std::string(bytes, size), "hello");
            // The loop ends only when the reply was sent, not merely when the client's packet was
            // read.
            answered = server_net->send_p2p_packet(from, "welcome", 7, p2p_reliable, 0);
        } else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(answered);
    // Waits for the client before shutting the server down, since the client still has to read the
    // reply and query the session.
    EXPECT_EQ(test::finish_child(pid, deadline), 0);
    close(lobby_pipe);
    game_server_shutdown();
    EXPECT_EQ(steam_game_server(), nullptr);
}

} // namespace
} // namespace korvalin::steam_hub_game_server_link_test
