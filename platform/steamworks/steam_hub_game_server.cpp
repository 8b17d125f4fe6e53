/*
 * Keeps the game-server side of a hub context: the listing a running server shows to others, its
 * logon state, and the queries a context sends to such servers. start_game_server opens the
 * listing and creates a second context for the peer-to-peer side, log_on_anonymous gives both an
 * id, and stop_game_server takes them down again. Queries wait in game_server.queries until
 * hub_answer_server_queries looks the server up in the contexts' listings and calls the responder.
 * This state is shared under hub_lock(), a plain std::mutex, so a method that locks must not be
 * called with the lock held. Status events pass through post_status, which may hold them back.
 */
#include "platform/steamworks/steam_hub_game_server.h"

#include "platform/steamworks/steam_game_server_api.h"
#include "platform/steamworks/steam_hub_context.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace korvalin::steamworks {

namespace {

// Anonymous game-server ids: account type 4 of the public universe, numbered by the hub.
constexpr uint64_t anonymous_server_id_base = (uint64_t(1) << 56) | (uint64_t(4) << 52);
// The port a user's side of a session reports: the services' usual client port.
constexpr uint16_t user_p2p_port = 27005;

// Under the hub's lock, as the ids it numbers.
uint32_t next_server_account = 1;

// N is deduced from the array, so the bound always fits the target: at most N - 1 characters and a
// terminator. A char[4] given "abcde" ends up as "abc". The "%s" keeps percent signs in a server's
// name from being read as a format.
template <size_t N> void copy_text(char (&to)[N], const std::string& from) {
    std::snprintf(to, N, "%s", from.c_str());
}

// Building a std::string from a null pointer is undefined, so text from callers passes through
// here and null becomes empty.
std::string text_of(const char* value) {
    return value ? value : "";
}

// The parameter travels as the raw bytes of its struct, padding included, so Param must be
// trivially copyable and the receiver must read the same struct for that id.
template <class Param> QueuedEvent game_server_event(int32_t id, const Param& param) {
    QueuedEvent event;
    event.id = id;
    event.game_server = true;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&param);
    event.param.assign(bytes, bytes + sizeof param);
    return event;
}

// Under the lock: the server's logon status (what a logon promised, or the loss of the services)
// is never dropped, since the server waits for it to log on again. A queue with no room holds it
// back until events are taken; only the newest status is held, the one the server must act on.
void post_status(SteamHubContext& context, std::vector<QueuedEvent> status) {
    // The events of one status go in together or not at all, so a logon's two events are never
    // split. While something is still held, a newer status may not enter the queue even if there
    // is room, or it would overtake the held one.
    if (context.held_status.empty() && context.call_room(status.size())) {
        for (QueuedEvent& event : status)
            context.queue.push_back(std::move(event));
        return;
    }
    // This replaces what was held: a loss of connection posted while a logon's pair is waiting
    // leaves just the disconnect event.
    context.held_status = std::move(status);
}

// Two servers cannot take the same query port where their addresses meet.
bool query_port_taken(uint32_t ip, uint16_t query_port) {
    // The caller holds the lock. Address 0 counts as every address on either side: a server on
    // address 0 with query port 27015 blocks that port for any new address, while two different
    // nonzero addresses may both use it. The app is not compared, so servers of different apps
    // collide too.
    for (SteamHubContext* context : hub_contexts()) {
        const HubGameServerState& state = context->game_server;
        if (state.running && state.listing.query_port == query_port &&
            (state.listing.ip == 0 || ip == 0 || state.listing.ip == ip))
            return true;
    }
    return false;
}

// The listing setters: only a running server has a listing.
template <class Change> void change_listing(HubGameServerState& state, Change change) {
    // The change runs with the lock held, so it must not call anything that locks again. Without a
    // running server it is dropped, not remembered: a setter called before start_game_server has
    // no effect.
    std::lock_guard<std::mutex> guard(hub_lock());
    if (state.running)
        change(state.listing);
}

} // namespace

// The wildcard works one way here, unlike in query_port_taken: a listing on address 0 answers for
// whatever address is asked, but asking for address 0 finds just a listing that is itself on 0.
// The first match in context order wins, and logged_on is not looked at. The pointer leads into a
// context's own state, so use it or copy from it before the lock is released.
const HubGameServerListing* hub_find_game_server(uint32_t app, uint32_t ip, uint16_t query_port) {
    for (SteamHubContext* context : hub_contexts()) {
        const HubGameServerState& state = context->game_server;
        if (state.running && state.listing.app == app && state.listing.query_port == query_port &&
            (state.listing.ip == 0 || state.listing.ip == ip))
            return &state.listing;
    }
    return nullptr;
}

// Leaves ping_ms alone, since that depends on who asks; hub_resolve_server_query sets it, and also
// replaces the address.
void hub_fill_server_details(const HubGameServerListing& listing, GameServerDetails& out) {
    out.ip = listing.ip;
    out.query_port = listing.query_port;
    out.connection_port = listing.game_port;
    copy_text(out.name, listing.name);
    copy_text(out.map, listing.map);
    copy_text(out.game_description, listing.game_description);
    copy_text(out.game_dir, listing.mod_dir);
    copy_text(out.tags, listing.tags);
    copy_text(out.version, listing.version);
    // Counts the entries made by update_user_data; bots are reported apart, by the number the
    // server itself set.
    out.players = int32_t(listing.players.size());
    out.max_players = listing.max_players;
    out.bot_players = listing.bot_players;
    out.password = listing.password;
    out.secure = listing.secure;
    out.dedicated = listing.dedicated;
    out.app_id = listing.app;
    out.steam_id = listing.steam_id;
}

// A server's own context has an owner and an empty listing of its own, so the port comes from the
// owner's listing. A user's context has no owner and reports the fixed port.
uint16_t hub_p2p_port(const SteamHubContext& context) {
    const SteamHubContext* owner = context.game_server.owner;
    return owner ? owner->game_server.listing.game_port : user_p2p_port;
}

// Fails when a failure was ordered by hub_set_game_server_init_failure, when this context already
// runs a server, or when the query port is taken. The work is split over two locked sections, with
// hub_create_context called between them while the lock is free.
bool SteamHubContext::start_game_server(uint32_t ip, uint16_t steam_port, uint16_t game_port,
                                        uint16_t query_port, int mode, const char* version) {
    {
        std::lock_guard<std::mutex> guard(hub_lock());
        // The ordered failure is used up by this one call and changes nothing else, so the next
        // start goes through the normal checks.
        if (game_server.init_failure) {
            game_server.init_failure = false;
            return false;
        }
        if (game_server.running || query_port_taken(ip, query_port))
            return false;
        HubGameServerListing& listing = game_server.listing;
        // Starts from an empty listing, so the id, key values and players of an earlier run are
        // gone and the next logon draws a new id.
        listing = HubGameServerListing{};
        listing.app = app;
        listing.ip = ip;
        listing.steam_port = steam_port;
        listing.game_port = game_port;
        listing.query_port = query_port;
        listing.mode = mode;
        listing.version = text_of(version);
        // Set before the lock is released, so that another start made while the second context is
        // being created already finds the query port taken.
        game_server.running = true;
    }
    // Its peer-to-peer side: unreachable (not started) until a logon gives it an id.
    SteamHubContext* server = hub_create_context(0, app);
    std::lock_guard<std::mutex> guard(hub_lock());
    // The link goes both ways: through owner the server's context finds its game port in
    // hub_p2p_port, and through server a logon finds the context that needs the id.
    server->game_server.owner = this;
    game_server.server = server;
    return true;
}

// Does nothing without a running server, so a second stop is harmless. Apart from logged_on the
// listing keeps its old values, which is why readers must test running first.
void SteamHubContext::stop_game_server() {
    SteamHubContext* server;
    {
        std::lock_guard<std::mutex> guard(hub_lock());
        if (!game_server.running)
            return;
        game_server.running = false;
        game_server.listing.logged_on = false;
        // A status still held back belongs to the run that ends here. Left in place, it would
        // reach the next server and make post_status hold that server's first status as well.
        held_status.clear();
        server = game_server.server;
        game_server.server = nullptr;
    }
    // Destroyed after the locked section has ended. The pointer was taken out of game_server
    // first, so code that looks there under the lock no longer finds the context.
    if (server)
        hub_destroy_context(server);
}

// The peer-to-peer context itself implements both this interface and the utils one below, so both
// methods give the same object. They return null before a start and after a stop; a pointer
// fetched earlier must not be used past stop_game_server.
SteamNetworkingApi* SteamHubContext::game_server_networking() {
    return game_server.server;
}

SteamUtilsApi* SteamHubContext::game_server_utils() {
    return game_server.server;
}

// In this and the following text setters the string is copied before the call returns, so the
// caller's buffer need not outlive it, and null sets an empty text. Capturing by reference works
// because change_listing runs the lambda at once.
void SteamHubContext::set_product(const char* product) {
    change_listing(game_server,
                   [&](HubGameServerListing& listing) { listing.product = text_of(product); });
}
void SteamHubContext::set_game_description(const char* description) {
    change_listing(game_server, [&](HubGameServerListing& listing) {
        listing.game_description = text_of(description);
    });
}
void SteamHubContext::set_mod_dir(const char* directory) {
    change_listing(game_server,
                   [&](HubGameServerListing& listing) { listing.mod_dir = text_of(directory); });
}
void SteamHubContext::set_dedicated_server(bool dedicated) {
    change_listing(game_server,
                   [&](HubGameServerListing& listing) { listing.dedicated = dedicated; });
}
void SteamHubContext::set_spectator_port(uint16_t port) {
    change_listing(game_server,
                   [&](HubGameServerListing& listing) { listing.spectator_port = port; });
}
void SteamHubContext::set_server_name(const char* name) {
    change_listing(game_server,
                   [&](HubGameServerListing& listing) { listing.name = text_of(name); });
}
void SteamHubContext::set_map_name(const char* map) {
    change_listing(game_server, [&](HubGameServerListing& listing) { listing.map = text_of(map); });
}
void SteamHubContext::set_max_player_count(int count) {
    change_listing(game_server,
                   [&](HubGameServerListing& listing) { listing.max_players = count; });
}
void SteamHubContext::set_bot_player_count(int count) {
    change_listing(game_server,
                   [&](HubGameServerListing& listing) { listing.bot_players = count; });
}
void SteamHubContext::set_password_protected(bool protected_) {
    change_listing(game_server,
                   [&](HubGameServerListing& listing) { listing.password = protected_; });
}
void SteamHubContext::set_game_tags(const char* tags) {
    change_listing(game_server,
                   [&](HubGameServerListing& listing) { listing.tags = text_of(tags); });
}
void SteamHubContext::set_game_data(const char* data) {
    change_listing(game_server,
                   [&](HubGameServerListing& listing) { listing.game_data = text_of(data); });
}
void SteamHubContext::enable_heartbeats(bool active) {
    change_listing(game_server,
                   [&](HubGameServerListing& listing) { listing.heartbeats = active; });
}
void SteamHubContext::clear_all_key_values() {
    change_listing(game_server, [](HubGameServerListing& listing) { listing.key_values.clear(); });
}

// A null key is ignored, as it cannot become a map key. An existing key gets the new value, and a
// null value is stored as an empty text instead of removing the key.
void SteamHubContext::set_key_value(const char* key, const char* value) {
    std::lock_guard<std::mutex> guard(hub_lock());
    if (game_server.running && key)
        game_server.listing.key_values[key] = text_of(value);
}

// Adds the user or updates the entry already there, matched by id, so repeated calls for one user
// never create a second player.
bool SteamHubContext::update_user_data(uint64_t user, const char* name, uint32_t score) {
    std::lock_guard<std::mutex> guard(hub_lock());
    if (!game_server.running)
        return false;
    std::vector<HubGameServerPlayer>& players = game_server.listing.players;
    auto found = std::find_if(players.begin(), players.end(),
                              [&](const HubGameServerPlayer& player) { return player.id == user; });
    // A new player goes to the end, which keeps the order of first mention. insert returns the new
    // element's position, so found stays usable even if the vector moved its storage.
    if (found == players.end())
        found = players.insert(players.end(), HubGameServerPlayer{user, {}, 0});
    found->name = text_of(name);
    found->score = score;
    return true;
}

// The outcome is set at once, but the server hears of it through events: one for a failure, two
// for a success. A failed logon still counts in logons.
void SteamHubContext::log_on_anonymous() {
    std::lock_guard<std::mutex> guard(hub_lock());
    if (!game_server.running)
        return;
    ++game_server.logons;
    // With logon_failures at 2, the first call lowers it to 1 and fails, the second lowers it to 0
    // and fails, and the third logs on. A failure leaves the listing as it was.
    if (game_server.logon_failures > 0) {
        --game_server.logon_failures;
        ServerConnectFailure failure{game_server.logon_failure_result, true};
        post_status(*this, {game_server_event(server_connect_failure_callback, failure)});
        return;
    }
    // The account number fills the low bits of the id: the first server numbered gets
    // 0x0140000000000001, the next one ends in 2.
    HubGameServerListing& listing = game_server.listing;
    // An anonymous server keeps the id of its first logon for as long as it runs.
    if (listing.steam_id == 0)
        listing.steam_id = anonymous_server_id_base | next_server_account++;
    listing.logged_on = true;
    // Both must agree: the mode the server was started with and the absence of the insecure
    // override. Worked out before the policy event below, which reports this value.
    listing.secure = listing.mode == server_mode_authentication_and_secure && !game_server.insecure;
    // The peer-to-peer context gets its id before it is marked initialised, both under the same
    // lock. A repeated logon writes the same id again.
    if (SteamHubContext* server = game_server.server) {
        server->user_id = listing.steam_id;
        server->initialised = true;
    }
    ServersConnected connected{0};
    PolicyResponse policy{uint8_t(listing.secure ? 1 : 0)};
    // Posted as one status, connected before policy, so that the two stay together and in this
    // order even when they are held back.
    post_status(*this, {game_server_event(servers_connected_callback, connected),
                        game_server_event(policy_response_callback, policy)});
}

// Posts no event, unlike hub_disconnect_game_server. The id stays in the listing and the
// peer-to-peer context stays initialised, so a later logon continues with the same id.
void SteamHubContext::log_off() {
    std::lock_guard<std::mutex> guard(hub_lock());
    if (!game_server.running)
        return;
    ++game_server.logoffs;
    game_server.listing.logged_on = false;
    game_server.listing.secure = false;
}

bool SteamHubContext::server_logged_on() {
    std::lock_guard<std::mutex> guard(hub_lock());
    return game_server.running && game_server.listing.logged_on;
}

// A stop leaves secure and steam_id in the listing; the test of running here and in
// server_steam_id is what turns them into false and 0 afterwards.
bool SteamHubContext::server_secure() {
    std::lock_guard<std::mutex> guard(hub_lock());
    return game_server.running && game_server.listing.secure;
}

uint64_t SteamHubContext::server_steam_id() {
    std::lock_guard<std::mutex> guard(hub_lock());
    return game_server.running ? game_server.listing.steam_id : 0;
}

// Returns the index of the new entry, so the first one gives 0. Entries are appended without a
// search for duplicates, and no running server is needed.
int SteamHubContext::add_favorite_game(uint32_t app_id, uint32_t ip, uint16_t connection_port,
                                       uint16_t query_port, uint32_t flags, uint32_t last_played) {
    std::lock_guard<std::mutex> guard(hub_lock());
    game_server.favorites.push_back({app_id, ip, connection_port, query_port, flags, last_played});
    return int(game_server.favorites.size()) - 1;
}

ServerQuery hub_start_server_query(SteamHubContext& context, uint32_t ip, uint16_t query_port,
                                   SteamPingResponse* ping, SteamRulesResponse* rules,
                                   SteamPlayersResponse* players) {
    // Without a responder nobody could hear the answer, so nothing is queued.
    if (!ping && !rules && !players)
        return invalid_server_query;
    PendingServerQuery query;
    query.rules = rules != nullptr;
    query.ip = ip;
    query.query_port = query_port;
    // The responders are kept as bare pointers and not owned: each must live until its answer is
    // complete or the query is cancelled.
    query.ping = ping;
    query.rules_response = rules;
    query.players_response = players;
    std::lock_guard<std::mutex> guard(hub_lock());
    HubGameServerState& state = context.game_server;
    query.handle = state.next_query++;
    // The delay is copied now, so a later change of it does not touch this query. Each run
    // subtracts 1 and a query is due below 0: a delay of 0 becomes -1 on the next run, a delay of
    // 2 goes 1, 0, -1 and answers on the third.
    query.runs_left = state.query_delay_runs;
    state.queries.push_back(std::move(query));
    return state.queries.back().handle;
}

// Copies all that the answer needs into the query, so it can be delivered after the lock is
// released and the listing may change meanwhile. The ping is twice the one-way latency, turned
// from seconds into milliseconds: 0.25 gives 0.25 * 2000 = 500.
void hub_resolve_server_query(const SteamHubContext& context, PendingServerQuery& query) {
    const HubGameServerListing* listing =
        hub_find_game_server(context.app, query.ip, query.query_port);
    query.found = listing != nullptr;
    if (!listing)
        return;
    hub_fill_server_details(*listing, query.details);
    // The listing's address may be 0, so the answer carries the address that was asked for.
    query.details.ip = query.ip;
    // There and back on the hub's latency.
    query.details.ping_ms = int32_t(context.conditions.latency * 2000);
    // The key values come from a std::map, so rules are answered in key order, not in the order
    // they were set.
    query.rule_list.assign(listing->key_values.begin(), listing->key_values.end());
    query.player_list = listing->players;
}

ServerQuery SteamHubContext::ping_server(uint32_t ip, uint16_t query_port,
                                         SteamPingResponse* response) {
    return hub_start_server_query(*this, ip, query_port, response, nullptr, nullptr);
}

ServerQuery SteamHubContext::server_rules(uint32_t ip, uint16_t query_port,
                                          SteamRulesResponse* response) {
    return hub_start_server_query(*this, ip, query_port, nullptr, response, nullptr);
}

// Takes the lock that hub_resolve_server_query expects its caller to hold, so this one must be
// called without it.
void SteamHubContext::resolve_server_query(PendingServerQuery& query) {
    std::lock_guard<std::mutex> guard(hub_lock());
    hub_resolve_server_query(*this, query);
}

// An unknown handle removes nothing. A query that hub_answer_server_queries has already taken out
// is past cancelling, and its answer runs to the end.
void SteamHubContext::cancel_server_query(ServerQuery query) {
    std::lock_guard<std::mutex> guard(hub_lock());
    std::erase_if(game_server.queries,
                  [&](const PendingServerQuery& pending) { return pending.handle == query; });
}

// Works in two phases: under the lock it ages the waiting queries by one run, then it takes out
// the due ones singly and answers each with the lock free.
void hub_answer_server_queries(SteamHubContext* context) {
    {
        std::lock_guard<std::mutex> guard(hub_lock());
        // Before the context is initialised its queries do not age either, so such runs do not use
        // up their delay.
        if (!context->initialised)
            return;
        for (PendingServerQuery& query : context->game_server.queries)
            --query.runs_left;
    }
    // One at a time, so that a responder may start or cancel queries as it is answered.
    for (;;) {
        PendingServerQuery query;
        {
            std::lock_guard<std::mutex> guard(hub_lock());
            std::deque<PendingServerQuery>& queries = context->game_server.queries;
            // The search starts from the front each time, because a responder may have changed the
            // queue. A query it starts has runs_left at the delay, 0 or more, so it is not due in
            // this pass and cannot keep the loop going.
            auto due = std::find_if(queries.begin(), queries.end(),
                                    [](const PendingServerQuery& q) { return q.runs_left < 0; });
            if (due == queries.end())
                return;
            // Moved out and erased before the responder is called, so neither a reference into the
            // queue nor the lock is held during the callback.
            query = std::move(*due);
            queries.erase(due);
        }
        // The lookup happens now, not when the query was started: a server that stopped during the
        // delay counts as not found, and one started meanwhile is found.
        context->resolve_server_query(query);
        // The kind follows from the fields: players_response set means players, otherwise rules
        // decides between rules and ping. The players test must come first, since such a query
        // also has rules false and would be taken for a ping with a null responder.
        if (query.players_response) {
            if (!query.found) {
                query.players_response->players_failed_to_respond();
                continue;
            }
            for (const HubGameServerPlayer& player : query.player_list)
                query.players_response->add_player_to_list(player.name.c_str(), int(player.score),
                                                           0.0f);
            // Sent after the last player, and also when the list is empty, so the responder learns
            // that the answer is complete.
            query.players_response->players_refresh_complete();
        } else if (!query.rules) {
            if (query.found)
                query.ping->server_responded(query.details);
            else
                query.ping->server_failed_to_respond();
        } else if (!query.found) {
            query.rules_response->rules_failed_to_respond();
        } else {
            for (const auto& [rule, value] : query.rule_list)
                query.rules_response->rules_responded(rule.c_str(), value.c_str());
            // As with players, the closing call comes even when the server has no rules.
            query.rules_response->rules_refresh_complete();
        }
    }
}

// The copies are a snapshot that stays valid after the lock is released. Servers that have not
// logged on are included.
std::vector<HubGameServerListing> hub_game_servers(uint32_t app) {
    std::lock_guard<std::mutex> guard(hub_lock());
    std::vector<HubGameServerListing> servers;
    for (SteamHubContext* context : hub_contexts())
        if (context->game_server.running && context->game_server.listing.app == app)
            servers.push_back(context->game_server.listing);
    return servers;
}

// When it returns false, out is left untouched.
bool hub_game_server_listing(SteamHubContext* context, HubGameServerListing& out) {
    std::lock_guard<std::mutex> guard(hub_lock());
    if (!context->game_server.running)
        return false;
    out = context->game_server.listing;
    return true;
}

void hub_set_game_server_init_failure(SteamHubContext* context, bool fail) {
    std::lock_guard<std::mutex> guard(hub_lock());
    context->game_server.init_failure = fail;
}

// The count replaces whatever was left of an earlier one, so 0 ends the failures.
void hub_set_game_server_logon_failures(SteamHubContext* context, int count, int32_t result) {
    std::lock_guard<std::mutex> guard(hub_lock());
    context->game_server.logon_failures = count;
    context->game_server.logon_failure_result = result;
}

// Takes effect at the next logon; the secure flag of a server already logged on does not change.
void hub_set_game_server_insecure(SteamHubContext* context, bool insecure) {
    std::lock_guard<std::mutex> guard(hub_lock());
    context->game_server.insecure = insecure;
}

// A second call before a new logon posts nothing, as logged_on is already false. The event goes
// through post_status, so it is held back when the queue is full.
void hub_disconnect_game_server(SteamHubContext* context, int32_t result) {
    std::lock_guard<std::mutex> guard(hub_lock());
    HubGameServerState& state = context->game_server;
    if (!state.running || !state.listing.logged_on)
        return;
    state.listing.logged_on = false;
    state.listing.secure = false;
    ServersDisconnected disconnected{result};
    post_status(*context, {game_server_event(servers_disconnected_callback, disconnected)});
}

// The logon and logoff counters lie beside the listing, not in it, so they run on when the server
// is stopped and started again.
int hub_game_server_logon_count(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub_lock());
    return context->game_server.logons;
}

int hub_game_server_logoff_count(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub_lock());
    return context->game_server.logoffs;
}

void hub_set_server_query_delay(SteamHubContext* context, int runs) {
    std::lock_guard<std::mutex> guard(hub_lock());
    context->game_server.query_delay_runs = runs;
}

// A query being answered has already left the queue and is not counted, even when its own
// responder asks.
size_t hub_pending_server_query_count(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub_lock());
    return context->game_server.queries.size();
}

std::vector<HubFavoriteGame> hub_favorite_games(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub_lock());
    return context->game_server.favorites;
}

} // namespace korvalin::steamworks
