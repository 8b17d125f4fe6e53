// The hub's game servers: start, logon and its callbacks with injected failures, the listing the
// registry shows, the server's own peer-to-peer side, server queries and the favourite lists.
#include "platform/steamworks/steam_api.h"
#include "platform/steamworks/steam_game_server_api.h"
#include "platform/steamworks/steam_hub.h"
#include "platform/steamworks/steam_hub_game_server.h"
#include "platform/steamworks/steam_matchmaking_servers_api.h"
#include "tests/platform_steamworks/hub_user_ids.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace korvalin::steamworks {
namespace {

using test::ada, test::bo;
// An IPv4 address as one number, with the first octet in the highest byte.
constexpr uint32_t loopback = 0x7F000001;

// Records the ids and first parameter word of the callbacks of one kind it hears.
struct Recorder final : SteamCallbackBase {
    // The flag is set before registering, so the recorder is already marked for its side by then.
    // With it set, the tests expect callbacks from game_server_run_callbacks() only; without it,
    // from run_callbacks() only.
    Recorder(int32_t id, bool game_server) {
        flags = game_server ? game_server_flag : 0;
        register_callback(this, id);
    }
    // The recorders are locals of a test, so they have to be unregistered before they go out of
    // scope, or a later run would call a dead object.
    ~Recorder() { unregister_callback(this); }
    void run(void* param, bool, uint64_t) override { run(param); }
    void run(void* param) override {
        int64_t word;
        std::memcpy(&word, param, sizeof word);
        heard.push_back(word);
    }
    int parameter_size() const override { return 8; }
    std::vector<int64_t> heard;
};

// Takes the answers to pings and to rules queries in one log, so a test can compare the full
// sequence in a single check, for example that the completion line comes after the last rule.
struct Responses final : SteamPingResponse, SteamRulesResponse {
    void server_responded(const GameServerDetails& details) override {
        log.push_back("ping " + std::string(details.name));
        last = details;
    }
    void server_failed_to_respond() override { log.push_back("ping failed"); }
    void rules_responded(const char* rule, const char* value) override {
        log.push_back(std::string(rule) + "=" + value);
    }
    void rules_failed_to_respond() override { log.push_back("rules failed"); }
    void rules_refresh_complete() override { log.push_back("rules complete"); }
    std::vector<std::string> log;
    GameServerDetails last;
};

// Two processes of the same app, side by side in one hub: Bo's context is the client and Ada's is
// the host. The API calls act for whichever context is current, so a test switches context before
// it acts for the other side. SetUp() leaves the host current.
class SteamGameServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts from an empty hub, so nothing that an earlier test left behind, such as a taken
        // query port, can affect this one.
        hub_reset();
        hub_add_user({ada, "Ada"});
        hub_add_user({bo, "Bo"});
        client = hub_create_context(bo, 480);
        host = hub_create_context(ada, 480);
        hub_set_current_context(client);
        ASSERT_TRUE(api_init());
        hub_set_current_context(host);
        ASSERT_TRUE(api_init());
    }
    void TearDown() override { hub_reset(); }

    // Starts the host's server as the engine does, on the query port given.
    void start_server(uint16_t query_port = 27016) {
        // The host stays the current context after this returns, so a test that goes on as the
        // client has to switch back. The logon's callbacks are still waiting at that point and
        // arrive with the next game_server_run_callbacks().
        hub_set_current_context(host);
        ASSERT_TRUE(game_server_init(0, 8766, 27015, query_port,
                                     server_mode_authentication_and_secure, "1.0"));
        SteamGameServerApi* server = steam_game_server();
        ASSERT_NE(server, nullptr);
        server->set_server_name("Arena");
        server->set_map_name("docks");
        server->set_max_player_count(4);
        server->log_on_anonymous();
    }

    SteamHubContext* client = nullptr;
    SteamHubContext* host = nullptr;
};

TEST_F(SteamGameServerTest, LogonPostsConnectedThenPolicyToTheGameServerRunsOnly) {
    hub_set_current_context(host);
    EXPECT_EQ(steam_game_server(), nullptr);
    EXPECT_EQ(steam_game_server_networking(), nullptr);
    // Registered before the server starts, so that nothing posted by the logon can be missed. The
    // third listens for the same policy callback on the client side, where it must hear nothing.
    Recorder connected(servers_connected_callback, true), policy(policy_response_callback, true),
        client_policy(policy_response_callback, false);
    start_server();
    SteamGameServerApi* server = steam_game_server();
    uint64_t id = server->server_steam_id();
    // The shift leaves the top 12 bits of the id: the universe above a 4-bit account type.
    // Universe 1 and type 4 give (1 << 4) | 4 = 20.
    EXPECT_EQ(id >> 52, (uint64_t(1) << 4) | 4) << "universe 1, account type 4";
    EXPECT_NE(uint32_t(id), 0u);
    EXPECT_EQ(steam_game_server_utils()->app_id(), 480u);

    // The client run comes first and must deliver nothing, which shows that the callbacks are
    // still waiting for the game server run after it.
    run_callbacks();
    EXPECT_TRUE(connected.heard.empty());
    game_server_run_callbacks();
    ASSERT_EQ(connected.heard.size(), 1u);
    ASSERT_EQ(policy.heard.size(), 1u);
    // The mask keeps the low byte of the recorded word, where the secure flag is, so the bytes
    // after it cannot affect the check.
    EXPECT_EQ(policy.heard[0] & 0xFF, 1) << "mode 3 is secure";
    EXPECT_TRUE(client_policy.heard.empty());
    EXPECT_TRUE(server->server_logged_on());
    EXPECT_TRUE(server->server_secure());

    // The id stays across a logoff and a new logon.
    server->log_off();
    EXPECT_FALSE(server->server_logged_on());
    server->log_on_anonymous();
    EXPECT_EQ(server->server_steam_id(), id);
    // The first logon is the one in start_server(), the second the one after log_off().
    EXPECT_EQ(hub_game_server_logon_count(host), 2);
    EXPECT_EQ(hub_game_server_logoff_count(host), 1);

    game_server_shutdown();
    EXPECT_EQ(steam_game_server(), nullptr);
    EXPECT_EQ(steam_game_server_networking(), nullptr);
    EXPECT_TRUE(hub_game_servers(480).empty());
}

TEST_F(SteamGameServerTest, InjectedFailuresPostTheirCallbacksAndTheNextLogonSucceeds) {
    hub_set_current_context(host);
    hub_set_game_server_init_failure(host, true);
    EXPECT_FALSE(game_server_init(0, 8766, 27015, 27016, 3, "1.0"));
    EXPECT_EQ(steam_game_server(), nullptr);

    Recorder failed(server_connect_failure_callback, true),
        connected(servers_connected_callback, true),
        disconnected(servers_disconnected_callback, true), policy(policy_response_callback, true);
    // Two failures are queued. The logon in start_server() uses up the first and the first round
    // of the loop below the second, so the second round succeeds: two failures and one connection
    // in the end.
    hub_set_game_server_logon_failures(host, 2, result_no_connection);
    hub_set_game_server_insecure(host, true);
    start_server(); // the failed init was one only
    game_server_run_callbacks();
    ASSERT_EQ(failed.heard.size(), 1u);
    // The result code takes up the lower 32 bits of the recorded word, and the cast drops the
    // rest.
    EXPECT_EQ(int32_t(failed.heard[0]), result_no_connection);
    EXPECT_EQ(steam_game_server()->server_steam_id(), 0u) << "no id before a logon succeeded";

    for (int attempt = 0; attempt < 2; ++attempt)
        steam_game_server()->log_on_anonymous();
    game_server_run_callbacks();
    EXPECT_EQ(failed.heard.size(), 2u);
    ASSERT_EQ(connected.heard.size(), 1u);
    // The policy follows a successful logon only, so three attempts leave a single entry.
    ASSERT_EQ(policy.heard.size(), 1u);
    EXPECT_EQ(policy.heard[0] & 0xFF, 0) << "the injected policy is not secure";

    hub_disconnect_game_server(host, result_timeout);
    game_server_run_callbacks();
    ASSERT_EQ(disconnected.heard.size(), 1u);
    EXPECT_EQ(int32_t(disconnected.heard[0]), result_timeout);
    EXPECT_FALSE(steam_game_server()->server_logged_on());
    hub_disconnect_game_server(host, result_timeout); // logged off already: nothing more
    game_server_run_callbacks();
    EXPECT_EQ(disconnected.heard.size(), 1u);
}

TEST_F(SteamGameServerTest, TheRegistryShowsTheListingAndRefusesATakenQueryPort) {
    start_server();
    SteamGameServerApi* server = steam_game_server();
    server->set_game_tags("coop,hard");
    server->set_key_value("mode", "ctf");
    server->set_key_value("round", "");
    server->set_password_protected(true);
    EXPECT_TRUE(server->update_user_data(bo, "Bo", 7));
    // The same user again replaces the entry, so the score of 9 takes the place of 7.
    EXPECT_TRUE(server->update_user_data(bo, "Bo", 9));
    server->enable_heartbeats(true);

    std::vector<HubGameServerListing> servers = hub_game_servers(480);
    ASSERT_EQ(servers.size(), 1u);
    const HubGameServerListing& listing = servers[0];
    EXPECT_EQ(listing.steam_id, server->server_steam_id());
    EXPECT_EQ(listing.name, "Arena");
    EXPECT_EQ(listing.map, "docks");
    EXPECT_EQ(listing.tags, "coop,hard");
    EXPECT_EQ(listing.version, "1.0");
    EXPECT_EQ(listing.query_port, 27016);
    EXPECT_EQ(listing.max_players, 4);
    EXPECT_TRUE(listing.password && listing.heartbeats && listing.logged_on);
    EXPECT_EQ(listing.key_values.at("round"), "") << "an empty value still lists the key";
    ASSERT_EQ(listing.players.size(), 1u) << "a player given twice is listed once";
    EXPECT_EQ(listing.players[0].score, 9u);
    // Servers are listed by app, so asking for a different one finds nothing.
    EXPECT_TRUE(hub_game_servers(570).empty());

    // Another process cannot take the same query port; another port is fine.
    hub_set_current_context(client);
    // The two calls differ in the query port alone, so the refusal comes from 27016 being taken by
    // the host. The second server is listed straight after its init, although it has not logged
    // on.
    EXPECT_FALSE(game_server_init(loopback, 8767, 27017, 27016, 3, "1.0"));
    EXPECT_TRUE(game_server_init(loopback, 8767, 27017, 27018, 3, "1.0"));
    EXPECT_EQ(hub_game_servers(480).size(), 2u);
}

TEST_F(SteamGameServerTest, TheServerIsAPeerOfItsOwnIdWithSessionsOfItsOwn) {
    start_server();
    game_server_run_callbacks();
    uint64_t server_id = steam_game_server()->server_steam_id();
    // Both listen for the same callback, one on the server's side and one on the user's. The host
    // process has the two sides at once, so only this pair can tell which of them was asked for
    // the session.
    Recorder server_requests(p2p_session_request_callback, true),
        user_requests(p2p_session_request_callback, false);

    hub_set_current_context(client);
    // Sends the 4 letters without a terminating zero, which is why the reader builds its string
    // from the size it gets back.
    ASSERT_TRUE(steam_networking()->send_p2p_packet(server_id, "join", 4, p2p_reliable, 0));
    hub_set_current_context(host);
    run_callbacks();
    EXPECT_TRUE(server_requests.heard.empty()) << "not a client callback";
    game_server_run_callbacks();
    ASSERT_EQ(server_requests.heard.size(), 1u);
    EXPECT_EQ(uint64_t(server_requests.heard[0]), bo);
    EXPECT_TRUE(user_requests.heard.empty());

    SteamNetworkingApi* server_net = steam_game_server_networking();
    uint32_t size = 0;
    // Ada's own networking shares the process with the server but not its packets: what was sent
    // to the server's id is readable through the server's interface only.
    EXPECT_FALSE(steam_networking()->is_p2p_packet_available(size, 0)) << "not the user's";
    ASSERT_TRUE(server_net->accept_p2p_session(bo));
    char bytes[8] = {};
    uint64_t from = 0;
    ASSERT_TRUE(server_net->read_p2p_packet(bytes, sizeof bytes, size, from, 0));
    EXPECT_EQ(std::string(bytes, size), "join");
    EXPECT_EQ(from, bo);
    ASSERT_TRUE(server_net->send_p2p_packet(bo, "ok", 2, p2p_reliable, 0));

    hub_set_current_context(client);
    // The client reads the reply without accepting a session, because it was the one that sent
    // first.
    ASSERT_TRUE(steam_networking()->read_p2p_packet(bytes, sizeof bytes, size, from, 0));
    EXPECT_EQ(from, server_id);
    P2PSessionState state;
    ASSERT_TRUE(steam_networking()->p2p_session_state(server_id, state));
    EXPECT_TRUE(state.connection_active);
    // The server was started with address 0, and its peer sees it at the loopback address.
    EXPECT_EQ(state.remote_ip, loopback);
    EXPECT_EQ(state.remote_port, 27015) << "the server's game port";

    // Once the server is shut down it cannot be reached.
    hub_set_current_context(host);
    game_server_shutdown();
    hub_set_current_context(client);
    Recorder failures(p2p_session_connect_fail_callback, false);
    // The return value is left alone, since the failure is expected as a callback in the next run.
    steam_networking()->send_p2p_packet(server_id, "x", 1, p2p_reliable, 0);
    run_callbacks();
    EXPECT_EQ(failures.heard.size(), 1u);
}

TEST_F(SteamGameServerTest, QueriesAnswerInALaterRunAndACancelledOneNever) {
    start_server();
    // Set in the order b, a, while the rules are expected back as a, b: they come in key order and
    // not in the order they were set.
    steam_game_server()->set_key_value("b", "2");
    steam_game_server()->set_key_value("a", "1");
    uint64_t server_id = steam_game_server()->server_steam_id();

    hub_set_current_context(client);
    SteamMatchmakingServersApi* queries = steam_matchmaking_servers();
    ASSERT_NE(queries, nullptr);
    // One object for each query, so that each log holds the outcome of its own query and the order
    // of the answers does not matter.
    Responses found, missing, rules, no_rules, cancelled;
    queries->ping_server(loopback, 27016, &found);
    // No server uses query port 27099, so this ping and the rules query to the same port have to
    // fail.
    queries->ping_server(loopback, 27099, &missing);
    queries->server_rules(loopback, 27016, &rules);
    queries->server_rules(loopback, 27099, &no_rules);
    ServerQuery handle = queries->ping_server(loopback, 27016, &cancelled);
    ASSERT_NE(handle, invalid_server_query);
    queries->cancel_server_query(handle);
    EXPECT_TRUE(found.log.empty()) << "never inside the call";
    // A query with nobody to answer is refused and gets no handle, so it does not add to the
    // pending count checked below either.
    EXPECT_EQ(queries->ping_server(loopback, 27016, nullptr), invalid_server_query);

    run_callbacks();
    EXPECT_EQ(found.log, std::vector<std::string>{"ping Arena"});
    EXPECT_EQ(found.last.steam_id, server_id);
    EXPECT_EQ(found.last.connection_port, 27015);
    EXPECT_EQ(found.last.max_players, 4);
    EXPECT_EQ(missing.log, std::vector<std::string>{"ping failed"});
    EXPECT_EQ(rules.log, (std::vector<std::string>{"a=1", "b=2", "rules complete"}));
    EXPECT_EQ(no_rules.log, std::vector<std::string>{"rules failed"});
    EXPECT_TRUE(cancelled.log.empty());
    // Four queries were answered and one was cancelled, and neither kind may stay behind in the
    // list.
    EXPECT_EQ(hub_pending_server_query_count(client), 0u);

    // A delayed query can still be cancelled after a run.
    hub_set_server_query_delay(client, 2);
    Responses late;
    handle = queries->server_rules(loopback, 27016, &late);
    run_callbacks();
    run_callbacks();
    EXPECT_TRUE(late.log.empty());
    queries->cancel_server_query(handle);
    run_callbacks();
    EXPECT_TRUE(late.log.empty());
}

TEST_F(SteamGameServerTest, FavouritesAreKeptAndAClosedProcessTakesItsServerAlong) {
    // The favourites belong to the context that adds them, so the client has to be current here;
    // they are read back from that same context.
    hub_set_current_context(client);
    SteamMatchmakingApi* matchmaking = steam_matchmaking();
    EXPECT_EQ(matchmaking->add_favorite_game(480, loopback, 27015, 27016, favorite_flag_history,
                                             1700000000),
              0);
    std::vector<HubFavoriteGame> favorites = hub_favorite_games(client);
    ASSERT_EQ(favorites.size(), 1u);
    EXPECT_EQ(favorites[0].query_port, 27016);
    EXPECT_EQ(favorites[0].flags, favorite_flag_history);
    EXPECT_EQ(favorites[0].last_played, 1700000000u);

    start_server();
    // The server was not shut down first, so its listing has to go along with the context of its
    // process.
    hub_destroy_context(host);
    EXPECT_TRUE(hub_game_servers(480).empty());
}

} // namespace
} // namespace korvalin::steamworks
