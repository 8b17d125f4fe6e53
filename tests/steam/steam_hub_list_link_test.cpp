// Two processes linked to the hub program: one runs a game server with a player and owns a public
// lobby; the other finds the lobby through a filtered lobby list and asks for its data, lists the
// server by kind with a filter, refreshes it, reads its players, and keeps it as a favourite,
// within a time bound.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace korvalin::steam_hub_list_link_test {
namespace {

using namespace steamworks;
using Clock = std::chrono::steady_clock;

using test::bo;
constexpr u32 app = 480;

// Serves as the receiver for both server lists and player queries. The client uses a separate
// object for the internet list, the player query and the favourites, so their counters and texts
// don't mix.
struct ListAnswers final : SteamServerListResponse, SteamPlayersResponse {
    void server_responded(ServerListRequest, int index) override {
        responded += std::to_string(index);
    }
    void server_failed_to_respond(ServerListRequest, int) override {}
    void refresh_complete(ServerListRequest, int response) override {
        completion = response;
        // Counts completions instead of setting a flag, because a refresh completes the same list
        // again: 1 after the first answer, 2 after the refresh.
        ++completions;
    }
    void add_player_to_list(const char* name, int score, float) override {
        players += std::string(name) + "=" + std::to_string(score) + ";";
    }
    // Failure is 2 and success 1, so a wait for at least 1 ends on either. What tells them apart
    // is the text of players, which a failed query leaves empty.
    void players_failed_to_respond() override { players_done = 2; }
    void players_refresh_complete() override { players_done = 1; }
    std::string responded; // the indexes answered, in order
    int completion = -1;
    int completions = 0;
    std::string players;
    int players_done = 0;
};

// The count is a reference because the callbacks run inside the loop are what change it. A count
// that is already high enough returns at once without running callbacks, and the final comparison
// still accepts an answer that came in the last round.
bool run_until(const int& count, int wanted, Clock::time_point deadline) {
    while (count < wanted && Clock::now() < deadline) {
        run_callbacks();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return count >= wanted;
}

// Asks for a list with exactly one key and value filter. The filter is a local, so its address is
// valid only during the call, while answers belongs to the caller and has to live as long as
// callbacks can reach it.
ServerListRequest list_servers(ServerListKind kind, const char* key, const char* value,
                               ListAnswers& answers) {
    ServerListFilter filter;
    std::snprintf(filter.key, sizeof filter.key, "%s", key);
    std::snprintf(filter.value, sizeof filter.value, "%s", value);
    return steam_matchmaking_servers()->request_server_list(kind, app, &filter, 1, &answers);
}

// The client process; its exit code names the step that failed.
int client(int ready_pipe) {
    // The callback waits below share this one limit instead of getting 20 s apiece. It ends before
    // the parent's 30 s, so a stalled step can still return its own exit code.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    if (!api_init())
        return 10;
    char ready;
    pollfd wait{ready_pipe, POLLIN, 0};
    // Blocks until the parent has its server and lobby ready and writes one byte. A timeout or
    // poll error gives 0 or less, and a pipe closed without a byte makes read return 0; both end
    // here.
    if (poll(&wait, 1, 20000) <= 0 || read(ready_pipe, &ready, 1) != 1)
        return 11;

    // The lobby list: a filter that keeps the lobby, then one that drops it.
    SteamMatchmakingApi* matchmaking = steam_matchmaking();
    // listed gets the results of single calls through register_call_result, while data is built
    // with the callback number it listens for and needs no such registration.
    test::HeardEvent listed(0), data(lobby_data_update_callback);
    matchmaking->add_request_lobby_list_string_filter("mode", "ctf", lobby_compare_equal);
    // The lobby is made for 4 and holds its owner alone, so 3 places are free and a demand for 2
    // keeps it.
    matchmaking->add_request_lobby_list_filter_slots_available(2);
    register_call_result(&listed, matchmaking->request_lobby_list());
    if (!run_until(listed.count, 1, deadline))
        return 12;
    LobbyMatchList match;
    // The event keeps the answer as raw bytes, which are copied into the typed struct once the
    // count shows that an answer came.
    std::memcpy(&match, listed.last, sizeof match);
    u64 lobby = matchmaking->lobby_by_index(0);
    // Index 0 must give a lobby and index 1 must give 0, which pins the list to one entry as well
    // as the reported count.
    if (match.lobbies_matching != 1 || lobby == 0 || matchmaking->lobby_by_index(1) != 0 ||
        std::string(matchmaking->lobby_data(lobby, "name")) != "Arena lobby")
        return 13;
    if (!matchmaking->request_lobby_data(lobby) || !run_until(data.count, 1, deadline))
        return 14;
    LobbyDataUpdate update;
    std::memcpy(&update, data.last, sizeof update);
    if (update.lobby != lobby || update.success != 1)
        return 15;
    // The lobby's level is 2, and 2 is not greater than 3, so it drops out. The lobby passes the
    // two earlier filters, so an empty list can come only from this one.
    matchmaking->add_request_lobby_list_numerical_filter("level", 3, lobby_compare_greater);
    register_call_result(&listed, matchmaking->request_lobby_list());
    // Waits for 2 because the same event object is reused and its count runs on from the first
    // list.
    if (!run_until(listed.count, 2, deadline))
        return 16;
    std::memcpy(&match, listed.last, sizeof match);
    if (match.lobbies_matching != 0 || matchmaking->lobby_by_index(0) != 0)
        return 17;

    // The internet list with a tag filter finds the server; a refresh answers it again.
    SteamMatchmakingServersApi* servers = steam_matchmaking_servers();
    ListAnswers internet;
    ServerListRequest request =
        list_servers(ServerListKind::internet, "gametagsand", "ctf", internet);
    if (request == no_server_list || !run_until(internet.completions, 1, deadline))
        return 18;
    GameServerDetails details;
    // The text "0" means index 0 answered once and nothing else did; a second server would have
    // made it "01". The port and the single player are what the parent gave its server.
    if (internet.responded != "0" || internet.completion != server_list_responded ||
        !servers->server_details(request, 0, details) || std::string(details.name) != "Arena" ||
        details.query_port != 27016 || details.players != 1)
        return 19;
    servers->refresh_server(request, 0);
    // The refreshed server answers under the same index, so another "0" is appended and the text
    // becomes "00".
    if (!run_until(internet.completions, 2, deadline) || internet.responded != "00")
        return 20;
    servers->release_request(request);
    ListAnswers none;
    // This list is released before any callbacks run for it, and the steps that follow must work
    // regardless.
    servers->release_request(list_servers(ServerListKind::internet, "map", "elsewhere", none));

    // Its players.
    ListAnswers players;
    // Players are asked for by address and query port, not through a list request, so the release
    // above doesn't matter; details still holds both.
    servers->player_details(details.ip, details.query_port, &players);
    if (!run_until(players.players_done, 1, deadline) || players.players != "Bo=7;")
        return 21;

    // Favourites: added, read back, listed, removed.
    ListAnswers favorites;
    matchmaking->add_favorite_game(app, details.ip, 27015, 27016, favorite_flag_favorite, 1);
    SteamFavoriteGame favorite;
    // Reading index 1 has to fail while one favourite is stored. It comes last in the condition
    // because it is given the same struct that the earlier checks read.
    if (matchmaking->favorite_game_count() != 1 || !matchmaking->favorite_game(0, favorite) ||
        favorite.query_port != 27016 || favorite.flags != favorite_flag_favorite ||
        matchmaking->favorite_game(1, favorite))
        return 22;
    request = list_servers(ServerListKind::favorites, "secure", "0", favorites);
    if (!run_until(favorites.completions, 1, deadline) || favorites.responded != "0")
        return 23;
    // Removal names the same address, ports and flag as the addition, and the count has to fall
    // back to 0.
    if (!matchmaking->remove_favorite_game(app, details.ip, 27015, 27016, favorite_flag_favorite) ||
        matchmaking->favorite_game_count() != 0)
        return 24;
    api_shutdown();
    return 0;
}

using SteamHubListLinkTest = test::SteamHubLinkTest;

TEST_F(SteamHubListLinkTest, AClientListsLobbiesAndServersOfAnotherProcess) {
    test::HubProgram hub(KORVALIN_STEAM_HUB_PROGRAM, {"110000100000001:Ada", "110000100000002:Bo"});
    ASSERT_NE(hub.port(), 0u);
    int ready_pipe = -1;
    // The fork comes before the parent links or starts its own API, so the child starts without
    // the parent's session and links as Bo by itself.
    pid_t pid = fork_client(
        [&](int read_end) {
            link_as(hub, "Bo");
            return client(read_end);
        },
        ready_pipe);
    ASSERT_GT(pid, 0);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);

    link_as(hub, "Ada");
    ASSERT_TRUE(api_init());
    // The client later compares the query port 27016 and uses both ports for its favourite, so
    // these numbers have to match those in client().
    ASSERT_TRUE(
        game_server_init(0, 8766, 27015, 27016, server_mode_authentication_and_secure, "1.0"));
    SteamGameServerApi* server = steam_game_server();
    ASSERT_NE(server, nullptr);
    server->set_server_name("Arena");
    // The client filters on the tag "ctf", which has to be one of these comma-separated tags.
    server->set_game_tags("ctf,small");
    server->set_max_player_count(4);
    server->log_on_anonymous();
    game_server_run_callbacks();
    // Gives the server its one player; the client reads this name and score back as "Bo=7;".
    ASSERT_TRUE(server->update_user_data(bo, "Bo", 7));

    test::HeardEvent created(0);
    register_call_result(&created, steam_matchmaking()->create_lobby(2, 4));
    while (created.count == 0 && Clock::now() < deadline)
        run_callbacks();
    LobbyCreated lobby;
    std::memcpy(&lobby, created.last, sizeof lobby);
    ASSERT_EQ(lobby.result, result_ok);
    ASSERT_TRUE(steam_matchmaking()->set_lobby_data(lobby.lobby, "name", "Arena lobby"));
    ASSERT_TRUE(steam_matchmaking()->set_lobby_data(lobby.lobby, "mode", "ctf"));
    ASSERT_TRUE(steam_matchmaking()->set_lobby_data(lobby.lobby, "level", "2"));
    // Sent last, once the server and all the lobby data are in place, because the client starts
    // searching as soon as it reads the byte.
    ASSERT_EQ(write(ready_pipe, "!", 1), 1);

    // A failure here shows the client's step number as the exit code. It is an EXPECT so that the
    // pipe is still closed and the game server still shut down.
    EXPECT_EQ(test::finish_child(pid, deadline), 0);
    close(ready_pipe);
    game_server_shutdown();
}

} // namespace
} // namespace korvalin::steam_hub_list_link_test
