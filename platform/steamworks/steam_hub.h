// The local hub that serves the platform services (steam_api.h) inside this process: the users
// it knows, and one context per simulated process with its own user, app, interfaces, callback
// and call-result queues and controller. Tests build contexts and switch the current one to play
// several processes; the program finds none and runs without the services.
//
// Ownership: the hub owns its contexts until hub_destroy_context. Threads: every function takes
// the hub's lock and may be called from any thread; callbacks still run only inside the current
// context's runs (steam_api.h). Failure: unknown ids answer "" or false; nothing is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvalin::steamworks {

struct SteamHubUser {
    uint64_t id = 0;
    std::string persona_name;
    // As the services report it, e.g. "english".
    std::string language = "english";
    std::string country = "US";
    bool logged_on = true;
    bool low_violence = false;
    // The user's own files; "" for none.
    std::string data_folder = {};
};

class SteamHubContext;

enum class SteamInterface {
    user,
    friends,
    apps,
    utils,
    client,
    controller,
    networking,
    matchmaking,
    game_server,
    game_server_networking,
    game_server_utils,
    matchmaking_servers,
    remote_storage,
    leaderboards,
    user_stats
};

// A user the hub knows (for persona names and logons); a second call with the same id replaces
// the first.
void hub_add_user(const SteamHubUser& user);
// The user whose persona name is text, or whose id is text in lower-case hexadecimal.
bool hub_find_user(const std::string& text, SteamHubUser& out);
// A context playing one process logged on as user_id (added first with hub_add_user) in app_id.
SteamHubContext* hub_create_context(uint64_t user_id, uint32_t app_id);
// Forgets the context's registrations and queues; the current context becomes none when it was.
// Nothing for a context the hub no longer holds.
void hub_destroy_context(SteamHubContext* context);
// Destroys every context and forgets every user.
void hub_reset();

// Starts the context as api_init starts the current one (for the hub program, which serves
// contexts without making them current).
void hub_start_context(SteamHubContext* context);
// The context the steam_api.h calls act on. None: api_init connects to the hub program that
// KORVALIN_STEAM_HUB names (steam_hub_link.h), and fails when none is named or it does not
// answer.
void hub_set_current_context(SteamHubContext* context);
SteamHubContext* hub_current_context();

// Makes the context's accessor of that interface answer null, or answer again.
void hub_set_interface_missing(SteamHubContext* context, SteamInterface which, bool missing);
// Gives the context a controller at index 0 that answers state queries.
void hub_add_controller(SteamHubContext* context);

// Queues a callback of that id with a copy of param for the context's client run, or for its
// game-server run, as the process's own waiting events do; a full queue drops it.
void hub_post_callback(SteamHubContext* context, int32_t id, const void* param, size_t size,
                       bool game_server);
// A new call handle of the context (never 0), as an asynchronous call returns it; 0 when the
// context's event queue is full, and the call must then not start (see hub_max_queued_events).
uint64_t hub_begin_call(SteamHubContext* context);
// Queues the call's completion: the call result registered for handle runs in the next run of
// its kind with a copy of param and the io_failure flag. A completion is never dropped.
void hub_complete_call(SteamHubContext* context, uint64_t handle, const void* param, size_t size,
                       bool io_failure);
// The events waiting for a context's runs, callbacks and call completions together. A context
// holds at most hub_max_queued_events of them: a game takes its events every frame, and a process
// that takes none would grow the hub without end. What a call promises (its completion, or the
// callbacks that answer it: stats received and stored, achievements stored, a ticket's
// validation, user information, lobby data, a peer's session request on the first packet, a
// session's connect failure) is never dropped: a call made while the queue has no room for it
// does nothing and fails at once (an asynchronous call answers the invalid handle 0, the others
// false or a failure code), so its caller never waits for an answer that cannot come. A game
// server's logon status, which its server waits for, is held back until the queue has room. What
// others send unasked (invitations) is dropped once it would fill more than
// hub_max_queued_notices of the queue, so that however fast another process sends it, the
// process's own calls keep the rest of the queue for their answers: a process that lets this
// many wait runs no callbacks.
constexpr size_t hub_max_queued_events = 4096;
constexpr size_t hub_max_queued_notices = hub_max_queued_events * 3 / 4;
size_t hub_queued_event_count(SteamHubContext* context);

// Authentication as the context sees it: begin_auth_session refuses every ticket; validation
// responses are held for that many client runs; the response code is forced (-1: the hub's own
// verdict). The live tickets the context's user holds and the sessions it has begun.
// A ticket belongs to the context that asked for it: only that context cancels it, and it goes
// when the context goes. A context holds at most hub_max_tickets_per_context live tickets (a game
// holds one per server it joins; a process that asks for more without cancelling any would grow
// the hub without end): asking for one more answers the invalid handle 0.
constexpr size_t hub_max_tickets_per_context = 64;
void hub_set_auth_refusal(SteamHubContext* context, bool refuse);
void hub_set_auth_delay(SteamHubContext* context, int runs);
void hub_set_auth_response(SteamHubContext* context, int response);
size_t hub_live_ticket_count(uint64_t user_id);
size_t hub_begun_session_count(SteamHubContext* context);

// How the unreliable packets the context sends travel: each is lost, doubled, or put before the
// packet queued ahead of it with these chances (drawn from the seed), and every packet it sends
// becomes readable latency seconds of the hub clock after it was sent. Reliable packets are never
// lost, doubled or reordered.
struct SteamP2PConditions {
    double loss = 0;
    double duplication = 0;
    double reorder = 0;
    double latency = 0;
    uint64_t seed = 1;
};
void hub_set_p2p_conditions(SteamHubContext* context, const SteamP2PConditions& conditions);
// The clock latency is measured on; it moves only here.
void hub_advance_clock(double seconds);
// Packets waiting in the context, readable or not; each context holds at most
// hub_max_queued_bytes of them, and a send that would go beyond is refused (send_p2p_packet
// answers false), so that the sender knows the packet did not go. A doubled copy that does not
// fit is dropped: the packet itself went.
size_t hub_queued_packet_count(SteamHubContext* context);
constexpr size_t hub_max_queued_bytes = size_t(8) << 20;

// Matchmaking as the context sees it: its lobby creations complete with this result (result_ok
// by default); its next `reads` member-by-index reads answer the invalid id 0, as a list that
// changes under the reader does. The members of a lobby, in order (empty for none).
void hub_set_lobby_create_result(SteamHubContext* context, uint32_t result);
void hub_set_lobby_member_read_faults(SteamHubContext* context, int reads);
std::vector<uint64_t> hub_lobby_members(uint64_t lobby);
// How many times the context left a lobby.
size_t hub_lobby_leave_count(SteamHubContext* context);
// A context is a member of at most this many lobbies at once (a game is in one, a browser that
// tries a few is in a handful): creating one more completes with result_limit_exceeded, joining
// one more with chat_room_enter_limited. Its memberships end when the context goes.
constexpr size_t hub_max_lobbies_per_context = 16;

// What the context was told: the overlay notification position (-1 before any), whether a
// warning hook is set, whether api_init succeeded and api_shutdown has not run since, the last
// overlay URL, whether the controller was initialised and with which file.
int hub_notification_position(SteamHubContext* context);
bool hub_warning_hook_set(SteamHubContext* context);
bool hub_initialised(SteamHubContext* context);
std::string hub_last_overlay_url(SteamHubContext* context);
std::string hub_controller_configuration(SteamHubContext* context);
// The number of callbacks and call results registered in the context.
size_t hub_registration_count(SteamHubContext* context);

} // namespace korvalin::steamworks
