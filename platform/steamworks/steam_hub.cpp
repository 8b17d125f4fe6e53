/*
 * Keeps one process-wide hub that plays the platform services for several simulated processes,
 * each a SteamHubContext with its own event queue, packet inbox, tickets and lobbies. The free
 * functions and interface accessors act for the hub's current context, so one has to be set or
 * connected, and api_init called, before they answer. Calls queue their results, and run_callbacks
 * or game_server_run_callbacks takes a batch from the queue and runs the listeners outside the
 * lock. Packets go straight from the sender's call into the receiver's inbox, and become readable
 * as the hub's own clock advances. Everything shared sits behind one non-recursive mutex, so a
 * function that takes it must not be called while it is held.
 */
#include "platform/steamworks/steam_hub.h"

#include "platform/os/random_bytes.h"
#include "platform/steamworks/steam_hub_context.h"
#include "platform/steamworks/steam_hub_link.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace korvalin::steamworks {

namespace {


// Both the least capacity get_auth_session_ticket accepts and the exact size begin_auth_session
// demands.
constexpr size_t ticket_size = 16;

// A ticket is a random token; validating one is finding it. Handles are one sequence for the
// whole hub, so a handle alone does not say whose ticket it is: the issuing context does.
struct Ticket {
    std::array<uint8_t, ticket_size> token;
    // Checked together with the token: a ticket presented under another user's id does not match.
    uint64_t owner;
    uint32_t handle;
    // Only this context can cancel the ticket, and the limit of live tickets is counted per
    // issuer. It is compared as a pointer, so hub_destroy_context removes the tickets before the
    // context goes.
    const SteamHubContext* issuer;
};


// Splits listeners between the two runs: flagged ones are served by game_server_run_callbacks, the
// others by run_callbacks.
bool is_game_server(const SteamCallbackBase* callback) {
    return (callback->flags & SteamCallbackBase::game_server_flag) != 0;
}

} // namespace


namespace {

// A lobby exists while it has a member: create_lobby enters the creator at once, and leave_as
// removes the lobby with its last member.
struct HubLobby {
    uint32_t app = 0;
    int type = 0;
    int max_members = 0;
    uint64_t owner = 0;
    // In order of joining. Ownership passes to the front, and lobby_member_by_index counts along
    // this order.
    std::vector<uint64_t> members;
    std::map<std::string, std::string> data;
    // Keyed by member, then by text key; a member's entry is erased when it leaves.
    std::map<uint64_t, std::map<std::string, std::string>> member_data;
    // Tells a lobby with no server set from one whose server was set with zero values.
    bool has_game_server = false;
    uint32_t game_server_ip = 0;
    uint16_t game_server_port = 0;
    uint64_t game_server = 0;
};

// Lobby ids are chat accounts (type 8) of the public universe with the lobby instance flag.
constexpr uint64_t lobby_id_base =
    (uint64_t(1) << 56) | (uint64_t(8) << 52) | (uint64_t(0x20000) << 32);

// The hub's state. Handlers run without the lock: they register and unregister in turn.
struct Hub {
    // Not recursive: helpers marked as running under the lock must not take it again, and code
    // that calls a handler must have released it.
    std::mutex lock;
    std::map<uint64_t, SteamHubUser> users;
    // The hub owns these; hub_destroy_context, hub_reset and, for a linked one, api_shutdown
    // delete them.
    std::vector<SteamHubContext*> contexts;
    SteamHubContext* current = nullptr;
    std::vector<Ticket> tickets;
    uint32_t next_ticket = 1;
    // In the unit of the packets' latency. It moves only through hub_advance_clock and hub_reset,
    // so waiting in real time makes no packet due.
    double clock = 0;
    std::map<uint64_t, HubLobby> lobbies;
    uint32_t next_lobby = 1;
};

// Built at the first call, which the language makes safe between threads, so no start-up order has
// to be kept.
Hub& hub() {
    static Hub instance;
    return instance;
}

// Call it under the lock. The pointer refers to the record in the map, which hub_add_user
// overwrites in place and hub_reset removes.
const SteamHubUser* find_user(uint64_t id) {
    auto found = hub().users.find(id);
    return found == hub().users.end() ? nullptr : &found->second;
}

// Takes the lock itself. SteamHubContext implements the interfaces asked for here, so the result
// is the context converted to that base; hub_serving_context asks for the context type itself.
template <class Interface> Interface* current_interface(SteamInterface which) {
    std::lock_guard<std::mutex> guard(hub().lock);
    SteamHubContext* context = hub().current;
    if (!context || !context->initialised || context->missing[int(which)])
        return nullptr;
    return context;
}

// A parameter shorter than the listener's structure (a foreign or short post) is read with zeros
// beyond its end, never past it.
void pad_parameter(std::vector<uint8_t>& param, const SteamCallbackBase* listener) {
    // Only grows the buffer. The listeners of one event share it, so after a longer structure a
    // shorter one simply reads its own first bytes.
    if (param.size() < size_t(listener->parameter_size()))
        param.resize(size_t(listener->parameter_size()), 0);
}

// Compares addresses without touching the callback, so it can be asked about a listener that an
// earlier handler unregistered and destroyed.
bool still_registered(SteamHubContext* context, SteamCallbackBase* callback) {
    std::lock_guard<std::mutex> guard(hub().lock);
    return std::find(context->callbacks.begin(), context->callbacks.end(), callback) !=
           context->callbacks.end();
}

// Delivers one batch. What handlers post meanwhile goes to the context's queue and waits for the
// next run, so a handler that keeps posting cannot hold this loop forever.
void run_queue(bool game_server) {
    SteamHubContext* context;
    {
        std::lock_guard<std::mutex> guard(hub().lock);
        context = hub().current;
        if (!context || !context->initialised)
            return;
    }
    // Called after the block above has released the lock, and before the batch is taken, so that
    // what it adds to the queue can be delivered in this same run.
    context->fetch_events(game_server);
    std::vector<QueuedEvent> events = hub_take_events(context, game_server);
    for (QueuedEvent& event : events) {
        // A completion belongs to the single registration with its handle, not to the listeners of
        // an event id.
        if (event.completion) {
            SteamCallbackBase* target = nullptr;
            {
                std::lock_guard<std::mutex> guard(hub().lock);
                auto& results = context->call_results;
                auto found = std::find_if(results.begin(), results.end(),
                                          [&](const CallRegistration& registration) {
                                              return registration.handle == event.handle;
                                          });
                // hub_take_events hands completions to either run, since only the registration
                // found here tells which run the listener belongs to.
                if (found != results.end() && is_game_server(found->callback) != game_server) {
                    // The other run's result: it waits for that run.
                    context->queue.push_back(std::move(event));
                    continue;
                }
                if (found != results.end()) {
                    target = found->callback;
                    // A call result fires once. Flag and registration are cleared before the
                    // handler runs, so the handler may register the same object for its next call.
                    target->flags &= uint8_t(~SteamCallbackBase::registered_flag);
                    results.erase(found);
                }
            }
            // With no registration for its handle the result is dropped, so a caller has to
            // register before the next run.
            if (target) {
                pad_parameter(event.param, target);
                target->run(event.param.data(), event.io_failure, event.handle);
            }
            continue;
        }
        std::vector<SteamCallbackBase*> listeners;
        {
            std::lock_guard<std::mutex> guard(hub().lock);
            // The matching listeners are copied because handlers may register and unregister,
            // which changes the context's list while this event is being delivered.
            for (SteamCallbackBase* callback : context->callbacks)
                if (callback->callback_id == event.id && is_game_server(callback) == game_server)
                    listeners.push_back(callback);
        }
        for (SteamCallbackBase* callback : listeners) {
            // Asked again before each handler: an earlier one for this event may have removed this
            // listener.
            if (!still_registered(context, callback))
                continue;
            pad_parameter(event.param, callback);
            callback->run(event.param.data());
        }
    }
}

} // namespace

std::mutex& hub_lock() {
    return hub().lock;
}

std::vector<SteamHubContext*>& hub_contexts() {
    return hub().contexts;
}

namespace {

// Under the lock: the game server's held logon status goes behind what waits, once it has room.
void queue_held_status(SteamHubContext& context) {
    // The held events move all together or not at all, so their order among themselves is kept.
    if (context.held_status.empty() || !context.call_room(context.held_status.size()))
        return;
    for (QueuedEvent& event : context.held_status)
        context.queue.push_back(std::move(event));
    context.held_status.clear();
}

} // namespace

// Splits the queue in one pass into what this run gets and what stays, each in its old order. Once
// the batch holds the given maximum the rest stays: with a maximum of 2 and A, B, C due, A and B
// are taken and C waits.
std::vector<QueuedEvent> hub_take_events(SteamHubContext* context, bool game_server,
                                         size_t most) {
    std::vector<QueuedEvent> events;
    std::lock_guard<std::mutex> guard(hub().lock);
    // Before the pass, so that a status there is room for can go out in this run; repeated after
    // it, when the taken events have made room.
    queue_held_status(*context);
    std::deque<QueuedEvent> kept;
    for (QueuedEvent& event : context->queue) {
        // Only ordinary runs count a delay down, and the run that reaches 0 still keeps the event.
        // With delay_runs 2 the first run leaves 1, the second leaves 0 and the third delivers;
        // events behind it go ahead meanwhile.
        if (!game_server && !event.game_server && event.delay_runs > 0) {
            --event.delay_runs;
            kept.push_back(std::move(event));
        } else if ((event.completion || event.game_server == game_server) && events.size() < most)
            events.push_back(std::move(event));
        else
            kept.push_back(std::move(event));
    }
    context->queue.swap(kept);
    queue_held_status(*context);
    return events;
}

// Appends without a test for room, in the order given.
void hub_queue_events(SteamHubContext* context, std::vector<QueuedEvent> events) {
    std::lock_guard<std::mutex> guard(hub().lock);
    for (QueuedEvent& event : events)
        context->queue.push_back(std::move(event));
}

// The text stays the hub's own: it can be used after the lock is released until hub_add_user
// replaces the user or hub_reset removes it. The other texts read from a user record follow the
// same rule.
const char* SteamHubContext::user_data_folder() {
    std::lock_guard<std::mutex> guard(hub().lock);
    const SteamHubUser* user = find_user(user_id);
    return user ? user->data_folder.c_str() : "";
}

bool SteamHubContext::logged_on() {
    std::lock_guard<std::mutex> guard(hub().lock);
    const SteamHubUser* user = find_user(user_id);
    return user && user->logged_on;
}

// Answers for any user of the hub, not just this context's; an unknown id gives an empty text.
const char* SteamHubContext::persona_name(uint64_t id) {
    std::lock_guard<std::mutex> guard(hub().lock);
    const SteamHubUser* user = find_user(id);
    return user ? user->persona_name.c_str() : "";
}

// Opens nothing: the address is kept for hub_last_overlay_url, and null clears it.
void SteamHubContext::activate_overlay_web_page(const char* url) {
    std::lock_guard<std::mutex> guard(hub().lock);
    last_url = url ? url : "";
}

const char* SteamHubContext::current_game_language() {
    std::lock_guard<std::mutex> guard(hub().lock);
    const SteamHubUser* user = find_user(user_id);
    return user ? user->language.c_str() : "";
}

bool SteamHubContext::is_low_violence() {
    std::lock_guard<std::mutex> guard(hub().lock);
    const SteamHubUser* user = find_user(user_id);
    return user && user->low_violence;
}

const char* SteamHubContext::ip_country() {
    std::lock_guard<std::mutex> guard(hub().lock);
    const SteamHubUser* user = find_user(user_id);
    return user ? user->country.c_str() : "";
}

void SteamHubContext::set_overlay_notification_position(int position) {
    std::lock_guard<std::mutex> guard(hub().lock);
    notification_position = position;
}

void SteamHubContext::set_warning_message_hook(SteamWarningHook hook) {
    std::lock_guard<std::mutex> guard(hub().lock);
    warning_hook = hook;
}

bool SteamHubContext::init(const char* configuration_path) {
    std::lock_guard<std::mutex> guard(hub().lock);
    controller_configuration = configuration_path ? configuration_path : "";
    controller_up = true;
    return true;
}

bool SteamHubContext::shutdown() {
    std::lock_guard<std::mutex> guard(hub().lock);
    controller_up = false;
    return true;
}

// Succeeds for index 0 alone, between init and shutdown, once hub_add_controller has given the
// context a controller. The state is a default one, and on failure out is left as it was.
bool SteamHubContext::controller_state(uint32_t index, SteamControllerState& out) {
    std::lock_guard<std::mutex> guard(hub().lock);
    if (!controller_up || !has_controller || index != 0)
        return false;
    out = SteamControllerState{};
    return true;
}

uint32_t SteamHubContext::get_auth_session_ticket(void* out, uint32_t capacity,
                                                  uint32_t& length) {
    // Set before the first return, so that each failure leaves length 0 beside the handle 0.
    length = 0;
    Ticket ticket;
    // The token is drawn before the lock is taken, so other threads do not wait for the random
    // source.
    if (capacity < ticket_size || !os::random_bytes(ticket.token.data(), ticket_size))
        return 0;
    std::lock_guard<std::mutex> guard(hub().lock);
    // Cancelled tickets are gone from the list, so cancelling one makes room for another.
    size_t held = size_t(std::count_if(hub().tickets.begin(), hub().tickets.end(),
                                       [&](const Ticket& live) { return live.issuer == this; }));
    if (held >= hub_max_tickets_per_context)
        return 0;
    ticket.owner = user_id;
    ticket.issuer = this;
    // Never the invalid handle 0, also after the sequence wraps.
    ticket.handle = hub().next_ticket++;
    if (ticket.handle == 0)
        ticket.handle = hub().next_ticket++;
    hub().tickets.push_back(ticket);
    std::memcpy(out, ticket.token.data(), ticket_size);
    length = ticket_size;
    return ticket.handle;
}

// The return value only says that validation began. Whether the ticket is good arrives later as a
// callback, so a ticket of the right size that nobody issued still returns begin_auth_ok here.
int SteamHubContext::begin_auth_session(const void* ticket, uint32_t size, uint64_t id) {
    std::lock_guard<std::mutex> guard(hub().lock);
    if (refuse_auth || size != ticket_size)
        return begin_auth_invalid_ticket;
    // One session per id: a second begin is refused until end_auth_session, also when the first
    // was answered with an invalid ticket.
    if (begun_sessions.contains(id))
        return begin_auth_duplicate;
    // The response is promised once the validation begins: with no room for it, it does not.
    if (!call_room())
        return begin_auth_invalid_ticket;
    begun_sessions.insert(id);
    // Starts as a refusal and turns good only when a live ticket matches both id and token; a
    // cancelled ticket therefore fails.
    SteamTicketResponse response{id, auth_response_invalid_ticket, 0};
    for (const Ticket& live : hub().tickets) {
        if (live.owner == id && std::memcmp(live.token.data(), ticket, ticket_size) == 0) {
            response.response = auth_response_ok;
            response.owner_id = live.owner;
        }
    }
    // A negative value means nothing is forced. A forced answer replaces the verdict but not the
    // owner found above.
    if (forced_auth_response >= 0)
        response.response = forced_auth_response;
    QueuedEvent event;
    event.id = ticket_response_callback;
    event.param.resize(sizeof response);
    std::memcpy(event.param.data(), &response, sizeof response);
    // Copied at the begin, so changing the delay later does not move an answer already queued.
    event.delay_runs = auth_delay_runs;
    queue.push_back(std::move(event));
    return begin_auth_ok;
}

// Frees the id for another begin. An answer already in the queue is still delivered.
void SteamHubContext::end_auth_session(uint64_t id) {
    std::lock_guard<std::mutex> guard(hub().lock);
    begun_sessions.erase(id);
}

// Needs both handle and issuer, so a handle of another context changes nothing. Sessions already
// begun with the ticket stay.
void SteamHubContext::cancel_auth_ticket(uint32_t handle) {
    std::lock_guard<std::mutex> guard(hub().lock);
    std::erase_if(hub().tickets, [&](const Ticket& ticket) {
        return ticket.handle == handle && ticket.issuer == this;
    });
}

// For notices that may be lost: with the queue at its limit the event is dropped silently.
// Whatever must arrive goes through answer after a call_room test.
void SteamHubContext::post(int32_t id, const void* param, size_t size) {
    if (receiver().queue.size() < hub_max_queued_notices)
        answer(id, param, size);
}

// Adds without testing for room; send_p2p_packet tests call_room first and refuses the send when
// there is none.
void SteamHubContext::answer(int32_t id, const void* param, size_t size) {
    QueuedEvent event;
    event.id = id;
    event.param.assign(static_cast<const uint8_t*>(param),
                       static_cast<const uint8_t*>(param) + size);
    // A context with an owner is a game server's own peer, so its events wait for
    // game_server_run_callbacks.
    event.game_server = game_server.owner != nullptr;
    receiver().queue.push_back(std::move(event));
}

// Gives a number from 0 up to but not including 1, so a probability of 0 never happens and one of
// 1 does every time. The state must not be 0, which these shifts would keep at 0;
// hub_set_p2p_conditions sees to that.
double SteamHubContext::draw() {
    // xorshift64*: the conditions repeat for a seed.
    random_state ^= random_state >> 12;
    random_state ^= random_state << 25;
    random_state ^= random_state >> 27;
    // Shifting by 11 leaves 53 bits, which a double holds exactly, so the division cannot round up
    // to 1.
    return double((random_state * 0x2545F4914F6CDD1Dull) >> 11) / double(1ull << 53);
}

namespace {

// A linked context stands in for a process the hub program serves: packets go to that one.
SteamHubContext* running_context_of(uint64_t user) {
    // With several running contexts of one user, the first in the hub's list receives the packets.
    for (SteamHubContext* context : hub().contexts)
        if (context->user_id == user && context->initialised && !context->linked())
            return context;
    return nullptr;
}

} // namespace

// True means taken, not delivered: it is also the answer for a packet lost by the set conditions,
// and for an unreachable peer, whose failure comes as a callback. False means the arguments were
// wrong or there was no room, and the packet was not queued.
bool SteamHubContext::send_p2p_packet(uint64_t remote, const void* bytes, uint32_t size,
                                      int send_type, int channel) {
    if (channel < 0 || channel >= channel_count || send_type < 0 || send_type > 3 ||
        (!bytes && size != 0))
        return false;
    bool reliable = send_type >= p2p_reliable;
    if (size > (reliable ? p2p_max_reliable : p2p_max_unreliable))
        return false;
    std::lock_guard<std::mutex> guard(hub().lock);
    SteamHubContext* target = running_context_of(remote);
    const SteamHubUser* user = find_user(remote);
    uint8_t error = 0;
    // A game server is reachable while it runs, a user while logged on.
    if (!target || (!target->game_server.owner && (!user || !user->logged_on)))
        error = p2p_error_destination_not_logged_in;
    else if (target->app != app)
        error = p2p_error_not_running_app;
    // Looked up before any entry is made, so that a first failure can be told from a repeated one.
    auto known = sessions.find(remote);
    if (error) {
        // Reported once per failure, not once per packet. With no room for the report the send
        // is refused and the failure stays unreported, for a later send to report.
        if (known == sessions.end() || known->second.error != error) {
            if (!call_room())
                return false;
            P2PSessionConnectFail fail{remote, error};
            answer(p2p_session_connect_fail_callback, &fail, sizeof fail);
        }
        P2PSession& own = sessions[remote];
        own.accepted = true;
        // Remembering the error silences the next sends that fail in the same way. A send that
        // reaches the peer sets it back to 0, so a later failure is reported again.
        own.error = error;
        return true;
    }
    // The first packet opens the receiver's session with a request it must hear of: with no room
    // for the request the packet is refused, and neither side's session is made.
    bool opens = !target->sessions.contains(user_id);
    if (opens && !target->call_room())
        return false;
    P2PSession& own = sessions[remote];
    // Sending counts as accepting, so the peer's replies can be read without a call to
    // accept_p2p_session.
    own.accepted = true;
    own.error = 0;
    // The session is made together with the request, so further packets raise no second one until
    // the receiver closes it.
    if (opens) {
        target->sessions.try_emplace(user_id);
        P2PSessionRequest request{user_id};
        target->answer(p2p_session_request_callback, &request, sizeof request);
    }
    // A packet the receiver's queue has no room for is refused, not dropped behind the
    // sender's back: a reliable one would be lost for good.
    if (target->inbox_bytes + size > hub_max_queued_bytes)
        return false;
    // The sender is told true, as an unreliable send gives no sign of loss. Reliable packets draw
    // no numbers at all, so for a seed the outcome depends only on the run of unreliable sends.
    if (!reliable && draw() < conditions.loss)
        return true;
    int copies = !reliable && draw() < conditions.duplication ? 2 : 1;
    bool reorder = !reliable && draw() < conditions.reorder;
    const uint8_t* first = static_cast<const uint8_t*>(bytes);
    for (int copy = 0; copy < copies; ++copy) {
        // Room for one copy was tested above; a second that does not fit is left out. The count
        // falls to 1 so that the reordering below steps back over what was really added.
        if (copy > 0 && target->inbox_bytes + size > hub_max_queued_bytes) {
            copies = copy;
            break;
        }
        // Due by the sender's latency: sent at clock 2.0 with latency 0.5 it is ready at 2.5, so
        // after an advance of 0.25 it still waits, and after another 0.25 it can be read.
        target->inbox.push_back(
            {user_id, channel, reliable, hub().clock + conditions.latency, {first, first + size}});
        target->inbox_bytes += size;
    }
    // Ahead of the packet before it, when that one may be overtaken too.
    size_t count = target->inbox.size();
    // Swaps the new copies with the one packet before them: A, B and a new C become A, C, B, and
    // with C doubled, A, C, C, B. With nothing in front there is nothing to overtake.
    if (reorder && count > size_t(copies)) {
        P2PPacket& before = target->inbox[count - size_t(copies) - 1];
        // Only an unreliable packet of the same sender and channel is overtaken, so reliable
        // packets keep their order.
        if (!before.reliable && before.remote == user_id && before.channel == channel)
            std::rotate(target->inbox.begin() + std::ptrdiff_t(count - size_t(copies) - 1),
                        target->inbox.begin() + std::ptrdiff_t(count - size_t(copies)),
                        target->inbox.end());
    }
    return true;
}

// Under the lock: the oldest packet on the channel that is due and whose sender's session is
// accepted. Others are skipped, not removed, so packets of a session not yet accepted wait here
// and count towards the inbox's bytes.
std::deque<P2PPacket>::iterator SteamHubContext::readable(int channel) {
    for (auto packet = inbox.begin(); packet != inbox.end(); ++packet) {
        if (packet->channel != channel || packet->ready_at > hub().clock)
            continue;
        auto session = sessions.find(packet->remote);
        if (session != sessions.end() && session->second.accepted)
            return packet;
    }
    return inbox.end();
}

// Only looks: the packet stays for read_p2p_packet, and size is left alone when there is none.
bool SteamHubContext::is_p2p_packet_available(uint32_t& size, int channel) {
    std::lock_guard<std::mutex> guard(hub().lock);
    auto packet = readable(channel);
    if (packet == inbox.end())
        return false;
    size = uint32_t(packet->bytes.size());
    return true;
}

bool SteamHubContext::read_p2p_packet(void* out, uint32_t capacity, uint32_t& size,
                                      uint64_t& remote, int channel) {
    std::lock_guard<std::mutex> guard(hub().lock);
    auto packet = readable(channel);
    if (packet == inbox.end())
        return false;
    // The full length, even when the buffer is shorter. The packet is removed either way: with 10
    // bytes and a capacity of 4, size is 10, 4 bytes are copied and the other 6 are gone.
    size = uint32_t(packet->bytes.size());
    remote = packet->remote;
    // An empty packet has no bytes to copy from, and a reader of sizes only no buffer.
    if (size_t copied = std::min<size_t>(capacity, packet->bytes.size()); copied > 0)
        std::memcpy(out, packet->bytes.data(), copied);
    // Must stay the sum of the sizes in the inbox, as senders are refused by it; close_p2p_session
    // keeps it in the same way.
    inbox_bytes -= packet->bytes.size();
    inbox.erase(packet);
    return true;
}

// Makes the session when there is none. A peer accepted ahead of its first packet therefore raises
// no session request.
bool SteamHubContext::accept_p2p_session(uint64_t remote) {
    std::lock_guard<std::mutex> guard(hub().lock);
    sessions[remote].accepted = true;
    return true;
}

// Drops the peer's unread packets too, so a later session does not start with old ones. Only this
// side is closed; the next packet from the peer opens it again with a new request.
bool SteamHubContext::close_p2p_session(uint64_t remote) {
    std::lock_guard<std::mutex> guard(hub().lock);
    bool existed = sessions.erase(remote) != 0;
    for (auto packet = inbox.begin(); packet != inbox.end();) {
        if (packet->remote == remote) {
            inbox_bytes -= packet->bytes.size();
            packet = inbox.erase(packet);
        } else
            ++packet;
    }
    return existed;
}

bool SteamHubContext::p2p_session_state(uint64_t remote, P2PSessionState& out) {
    std::lock_guard<std::mutex> guard(hub().lock);
    auto session = sessions.find(remote);
    if (session == sessions.end())
        return false;
    out = P2PSessionState{};
    out.session_error = session->second.error;
    // An entry not yet accepted is one the peer opened and this side has not answered.
    out.connecting = !session->second.accepted;
    SteamHubContext* target = running_context_of(remote);
    out.connection_active = session->second.accepted && session->second.error == 0 && target;
    if (target) {
        // This side's packets still under way: they lie in the peer's inbox but their latency has
        // not passed. Those due but unread are not counted.
        for (const P2PPacket& packet : target->inbox)
            if (packet.remote == user_id && packet.ready_at > hub().clock)
                ++out.packets_queued;
        // The loopback address in host order. It and the port are filled in only while the peer
        // runs.
        out.remote_ip = 0x7F000001;
        out.remote_port = hub_p2p_port(*target);
    }
    return true;
}

namespace {

// Under the hub's lock.
void queue_completion(SteamHubContext& context, uint64_t handle, const void* param, size_t size,
                      bool io_failure) {
    // No test for room here: create_lobby, join_lobby and hub_begin_call make it before they give
    // out the handle.
    QueuedEvent event;
    event.completion = true;
    event.handle = handle;
    event.param.assign(static_cast<const uint8_t*>(param),
                       static_cast<const uint8_t*>(param) + size);
    event.io_failure = io_failure;
    context.queue.push_back(std::move(event));
}

// Under the lock; the pointer holds until the lobby is closed, since adding others does not move
// it.
HubLobby* find_lobby(uint64_t id) {
    auto found = hub().lobbies.find(id);
    return found == hub().lobbies.end() ? nullptr : &found->second;
}

bool is_member(const HubLobby& lobby, uint64_t user) {
    return std::find(lobby.members.begin(), lobby.members.end(), user) != lobby.members.end();
}

// The lobby this user is in, or null.
HubLobby* joined_lobby(uint64_t id, uint64_t user) {
    HubLobby* lobby = find_lobby(id);
    return lobby && is_member(*lobby, user) ? lobby : nullptr;
}

// A null key and an unknown one both read as an empty text. The pointer leads into the map, so it
// lasts until that text is changed or erased.
const char* text_of(const std::map<std::string, std::string>& texts, const char* key) {
    auto found = key ? texts.find(key) : texts.end();
    return found == texts.end() ? "" : found->second.c_str();
}

// Under the lock: the user leaves the lobby; the first member left owns it, and the last one out
// closes it.
void leave_as(uint64_t id, uint64_t user) {
    HubLobby* lobby = joined_lobby(id, user);
    if (!lobby)
        return;
    // Erasing keeps the others in order, so the front is whoever has been in longest: from A, B, C
    // with A the owner, A's leaving makes B the owner.
    std::erase(lobby->members, user);
    lobby->member_data.erase(user);
    if (lobby->members.empty())
        hub().lobbies.erase(id);
    else if (lobby->owner == user)
        lobby->owner = lobby->members.front();
}

// Under the lock: the lobbies the context counts as its own that no longer list its user (another
// process of the user left them) are no longer counted.
void forget_lost_lobbies(SteamHubContext& context) {
    std::erase_if(context.lobbies, [&](uint64_t id) { return !joined_lobby(id, context.user_id); });
}

} // namespace

// The outcome, good or bad, comes as the completion of the returned handle; 0 means no room for
// one, and then nothing was made. The completion is queued before the return, so the listener has
// to be registered before the next run.
uint64_t SteamHubContext::create_lobby(int type, int max_members) {
    std::lock_guard<std::mutex> guard(hub().lock);
    if (!call_room())
        return 0;
    uint64_t handle = next_call++;
    // A result other than result_ok, set by hub_set_lobby_create_result, skips the making of a
    // lobby and reports lobby id 0.
    LobbyCreated created{lobby_create_result, 0};
    // Before the limit is tested, so that lobbies the user has lost do not use up places.
    forget_lost_lobbies(*this);
    if (created.result == result_ok && lobbies.size() >= hub_max_lobbies_per_context)
        created.result = result_limit_exceeded;
    if (created.result == result_ok) {
        // The sequence fills the low 32 bits: the first lobby after a reset is 0x0182000000000001.
        created.lobby = lobby_id_base | hub().next_lobby++;
        lobbies.insert(created.lobby);
        HubLobby& lobby = hub().lobbies[created.lobby];
        lobby.app = app;
        lobby.type = type;
        lobby.max_members = max_members;
        lobby.owner = user_id;
        lobby.members.push_back(user_id);
    }
    queue_completion(*this, handle, &created, sizeof created, false);
    return handle;
}

// As in create_lobby, 0 means no room for the answer; each refusal below comes in the completion's
// response. Joining a lobby the user is already in succeeds and lists the user no second time.
uint64_t SteamHubContext::join_lobby(uint64_t id) {
    std::lock_guard<std::mutex> guard(hub().lock);
    if (!call_room())
        return 0;
    uint64_t handle = next_call++;
    LobbyEnter enter{id, 0, false, chat_room_enter_success};
    forget_lost_lobbies(*this);
    HubLobby* lobby = find_lobby(id);
    // A lobby of another app is answered as if it did not exist. The context's own limit comes
    // next, and does not count against a lobby it already holds.
    if (!lobby || lobby->app != app)
        enter.response = chat_room_enter_doesnt_exist;
    else if (!lobbies.contains(id) && lobbies.size() >= hub_max_lobbies_per_context)
        enter.response = chat_room_enter_limited;
    else if (!is_member(*lobby, user_id)) {
        // A negative limit would become a huge unsigned number; raised to 0 it leaves no place for
        // newcomers.
        if (lobby->members.size() >= size_t(std::max(lobby->max_members, 0)))
            enter.response = chat_room_enter_full;
        else
            lobby->members.push_back(user_id);
    }
    if (enter.response == chat_room_enter_success)
        lobbies.insert(id);
    queue_completion(*this, handle, &enter, sizeof enter, false);
    return handle;
}

void SteamHubContext::leave_lobby(uint64_t id) {
    std::lock_guard<std::mutex> guard(hub().lock);
    // Counts the calls, also those for a lobby the user was not in.
    ++lobby_leaves;
    lobbies.erase(id);
    // Membership is by user, so this ends it for the user's other contexts as well; they drop the
    // id at their next forget_lost_lobbies.
    leave_as(id, user_id);
}

bool SteamHubContext::set_lobby_data(uint64_t id, const char* key, const char* value) {
    std::lock_guard<std::mutex> guard(hub().lock);
    HubLobby* lobby = joined_lobby(id, user_id);
    // Only the owner writes the lobby's data; members write their own through
    // set_lobby_member_data.
    if (!lobby || lobby->owner != user_id || !key || !value)
        return false;
    lobby->data[key] = value;
    return true;
}

const char* SteamHubContext::lobby_data(uint64_t id, const char* key) {
    std::lock_guard<std::mutex> guard(hub().lock);
    // Needs no membership, unlike the member data, owner and member list, which answer only to a
    // member.
    HubLobby* lobby = find_lobby(id);
    return lobby ? text_of(lobby->data, key) : "";
}

void SteamHubContext::set_lobby_member_data(uint64_t id, const char* key, const char* value) {
    std::lock_guard<std::mutex> guard(hub().lock);
    HubLobby* lobby = joined_lobby(id, user_id);
    // A non-member or a null text is ignored, and the caller gets no sign of it.
    if (lobby && key && value)
        lobby->member_data[user_id][key] = value;
}

const char* SteamHubContext::lobby_member_data(uint64_t id, uint64_t member, const char* key) {
    std::lock_guard<std::mutex> guard(hub().lock);
    HubLobby* lobby = joined_lobby(id, user_id);
    if (!lobby)
        return "";
    auto found = lobby->member_data.find(member);
    return found == lobby->member_data.end() ? "" : text_of(found->second, key);
}

uint64_t SteamHubContext::lobby_owner(uint64_t id) {
    std::lock_guard<std::mutex> guard(hub().lock);
    HubLobby* lobby = joined_lobby(id, user_id);
    return lobby ? lobby->owner : 0;
}

void SteamHubContext::set_lobby_game_server(uint64_t id, uint32_t ip, uint16_t port,
                                            uint64_t server) {
    std::lock_guard<std::mutex> guard(hub().lock);
    HubLobby* lobby = joined_lobby(id, user_id);
    if (!lobby || lobby->owner != user_id)
        return;
    lobby->has_game_server = true;
    lobby->game_server_ip = ip;
    lobby->game_server_port = port;
    lobby->game_server = server;
}

bool SteamHubContext::lobby_game_server(uint64_t id, uint32_t& ip, uint16_t& port,
                                        uint64_t& server) {
    std::lock_guard<std::mutex> guard(hub().lock);
    HubLobby* lobby = joined_lobby(id, user_id);
    // The three outputs are written only when true is returned.
    if (!lobby || !lobby->has_game_server)
        return false;
    ip = lobby->game_server_ip;
    port = lobby->game_server_port;
    server = lobby->game_server;
    return true;
}

int SteamHubContext::lobby_member_count(uint64_t id) {
    std::lock_guard<std::mutex> guard(hub().lock);
    HubLobby* lobby = joined_lobby(id, user_id);
    return lobby ? int(lobby->members.size()) : 0;
}

uint64_t SteamHubContext::lobby_member_by_index(uint64_t id, int index) {
    std::lock_guard<std::mutex> guard(hub().lock);
    // Each fault set by hub_set_lobby_member_read_faults spends itself on one read, whatever the
    // index, and looks like an index with no member.
    if (lobby_member_read_faults > 0) {
        --lobby_member_read_faults;
        return 0;
    }
    HubLobby* lobby = joined_lobby(id, user_id);
    if (!lobby || index < 0 || size_t(index) >= lobby->members.size())
        return 0;
    // Indexes close up when a member leaves, so a walk that spans a departure can miss one.
    return lobby->members[size_t(index)];
}

// Takes no lock: the caller holds hub_lock() for the call and for as long as it uses the views,
// which point at the lobbies' own data.
std::vector<HubLobbyView> hub_lobby_views() {
    std::vector<HubLobbyView> views;
    for (const auto& [id, lobby] : hub().lobbies)
        views.push_back({id, lobby.app, lobby.type, lobby.members.size(), lobby.max_members,
                         &lobby.data});
    return views;
}

bool api_init() {
    SteamHubContext* linked = nullptr;
    // Connecting is done without the lock, so that a slow answer does not stop other threads.
    if (!hub_current_context())
        linked = hub_connect_from_environment();
    std::lock_guard<std::mutex> guard(hub().lock);
    // Asked again under the lock: another thread may have set a context since the first look, and
    // then the new link is not needed.
    if (linked && !hub().current) {
        hub().contexts.push_back(linked);
        hub().current = linked;
    } else
        delete linked;
    if (!hub().current)
        return false;
    hub().current->initialised = true;
    return true;
}

void api_shutdown() {
    SteamHubContext* link = nullptr;
    {
        std::lock_guard<std::mutex> guard(hub().lock);
        SteamHubContext* context = hub().current;
        if (!context)
            return;
        // A context that is not linked stays current with its queue and registrations, so a later
        // api_init takes it up again.
        context->initialised = false;
        // A link to the hub program lives from one start to its shutdown.
        if (context->linked()) {
            // Removed from the hub under the lock first, so nobody can find the link while it is
            // being deleted outside it.
            std::erase(hub().contexts, context);
            hub().current = nullptr;
            link = context;
        }
    }
    // Its goodbye waits for the hub program's answer: other threads keep the hub meanwhile.
    delete link;
}

bool is_steam_running() {
    std::lock_guard<std::mutex> guard(hub().lock);
    return hub().current && hub().current->initialised;
}

void run_callbacks() {
    run_queue(false);
    // Looked up again after the run, because a handler may have shut the api down or changed the
    // current context.
    if (SteamHubContext* context = hub_current_context()) {
        hub_answer_server_queries(context);
        hub_answer_server_lists(context);
    }
}

void game_server_run_callbacks() {
    run_queue(true);
}

void register_callback(SteamCallbackBase* callback, int32_t id) {
    std::lock_guard<std::mutex> guard(hub().lock);
    // Written even with no current context; the registered flag below tells whether the callback
    // was really listed.
    callback->callback_id = id;
    if (!hub().current)
        return;
    hub().current->callbacks.push_back(callback);
    callback->flags |= SteamCallbackBase::registered_flag;
}

void unregister_callback(SteamCallbackBase* callback) {
    std::lock_guard<std::mutex> guard(hub().lock);
    // Goes through every context, as the current one may have changed since the registration.
    for (SteamHubContext* context : hub().contexts)
        std::erase(context->callbacks, callback);
    callback->flags &= uint8_t(~SteamCallbackBase::registered_flag);
}

void register_call_result(SteamCallbackBase* callback, uint64_t api_call) {
    std::lock_guard<std::mutex> guard(hub().lock);
    // Handle 0 is what a refused call returns, and no completion will ever carry it.
    if (!hub().current || api_call == 0)
        return;
    hub().current->call_results.push_back({api_call, callback});
    callback->flags |= SteamCallbackBase::registered_flag;
}

void unregister_call_result(SteamCallbackBase* callback, uint64_t api_call) {
    std::lock_guard<std::mutex> guard(hub().lock);
    for (SteamHubContext* context : hub().contexts)
        std::erase_if(context->call_results, [&](const CallRegistration& registration) {
            // Both must match, so an object registered under another handle keeps that
            // registration.
            return registration.callback == callback && registration.handle == api_call;
        });
    callback->flags &= uint8_t(~SteamCallbackBase::registered_flag);
}

SteamUserApi* steam_user() {
    return current_interface<SteamUserApi>(SteamInterface::user);
}

SteamFriendsApi* steam_friends() {
    return current_interface<SteamFriendsApi>(SteamInterface::friends);
}

SteamAppsApi* steam_apps() {
    return current_interface<SteamAppsApi>(SteamInterface::apps);
}

SteamUtilsApi* steam_utils() {
    return current_interface<SteamUtilsApi>(SteamInterface::utils);
}

SteamClientApi* steam_client() {
    return current_interface<SteamClientApi>(SteamInterface::client);
}

SteamNetworkingApi* steam_networking() {
    return current_interface<SteamNetworkingApi>(SteamInterface::networking);
}

SteamMatchmakingApi* steam_matchmaking() {
    return current_interface<SteamMatchmakingApi>(SteamInterface::matchmaking);
}

SteamRemoteStorageApi* steam_remote_storage() {
    // This interface is an object the context hands out, not a base of it, so the context is
    // fetched first and asked after the lock is released; leaderboards do the same.
    SteamHubContext* context = hub_serving_context(SteamInterface::remote_storage);
    return context ? context->remote_storage_api() : nullptr;
}

SteamLeaderboardsApi* steam_leaderboards() {
    SteamHubContext* context = hub_serving_context(SteamInterface::leaderboards);
    return context ? context->leaderboards_api() : nullptr;
}

namespace {

// Under the lock: the current context when it runs a game server with that interface.
SteamHubContext* game_server_context(SteamInterface which) {
    SteamHubContext* context = hub().current;
    if (!context || !context->initialised || context->missing[int(which)] ||
        !context->game_server.running)
        return nullptr;
    return context;
}

} // namespace

// Needs api_init to have succeeded first: a game server runs beside the process's own context. The
// lock is not held here, as the two helpers each take it.
bool game_server_init(uint32_t ip, uint16_t steam_port, uint16_t game_port, uint16_t query_port,
                      int server_mode, const char* version) {
    SteamHubContext* context = hub_current_context();
    if (!context || !hub_initialised(context))
        return false;
    return context->start_game_server(ip, steam_port, game_port, query_port, server_mode, version);
}

void game_server_shutdown() {
    if (SteamHubContext* context = hub_current_context())
        context->stop_game_server();
}

SteamGameServerApi* steam_game_server() {
    std::lock_guard<std::mutex> guard(hub().lock);
    return game_server_context(SteamInterface::game_server);
}

SteamNetworkingApi* steam_game_server_networking() {
    std::lock_guard<std::mutex> guard(hub().lock);
    // The networking and utils objects come from the game server's side of the context, so these
    // sessions are apart from those of steam_networking.
    SteamHubContext* context = game_server_context(SteamInterface::game_server_networking);
    return context ? context->game_server_networking() : nullptr;
}

SteamUtilsApi* steam_game_server_utils() {
    std::lock_guard<std::mutex> guard(hub().lock);
    SteamHubContext* context = game_server_context(SteamInterface::game_server_utils);
    return context ? context->game_server_utils() : nullptr;
}

SteamMatchmakingServersApi* steam_matchmaking_servers() {
    return current_interface<SteamMatchmakingServersApi>(SteamInterface::matchmaking_servers);
}

SteamControllerApi* steam_controller() {
    return current_interface<SteamControllerApi>(SteamInterface::controller);
}

void hub_add_user(const SteamHubUser& user) {
    std::lock_guard<std::mutex> guard(hub().lock);
    hub().users[user.id] = user;
}

// Matches the persona name or the id in lowercase hex without prefix or leading zeros, so 0x1A is
// found as 1a. Users are tried by ascending id and the first match wins; out is untouched without
// one.
bool hub_find_user(const std::string& text, SteamHubUser& out) {
    std::lock_guard<std::mutex> guard(hub().lock);
    for (const auto& [id, user] : hub().users) {
        // A 64-bit id takes at most 16 hex digits, and one more char ends the text.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(id));
        if (user.persona_name == text || text == hex) {
            out = user;
            return true;
        }
    }
    return false;
}

// Starts a context without making it current, where api_init starts only the current one.
void hub_start_context(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub().lock);
    context->initialised = true;
}

// The hub owns the result, which does not become current by itself; hub_set_current_context does
// that.
SteamHubContext* hub_create_context(uint64_t user_id, uint32_t app_id) {
    std::lock_guard<std::mutex> guard(hub().lock);
    SteamHubContext* context = new SteamHubContext(user_id, app_id);
    hub().contexts.push_back(context);
    return context;
}

void hub_destroy_context(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub().lock);
    // One the hub no longer holds (a reset took it) is gone already.
    if (std::erase(hub().contexts, context) == 0)
        return;
    if (hub().current == context)
        hub().current = nullptr;
    // What the process held goes with it: its tickets (a server validating one now refuses it),
    // its lobby memberships (unless another context of the same user is in that lobby too) and
    // the game server it ran, with that server's tickets.
    SteamHubContext* server = context->game_server.server;
    std::erase_if(hub().tickets, [&](const Ticket& ticket) {
        return ticket.issuer == context || (server && ticket.issuer == server);
    });
    for (uint64_t lobby : context->lobbies) {
        // The context has already left the list, so only the others are asked.
        bool kept = std::any_of(hub().contexts.begin(), hub().contexts.end(),
                                [&](const SteamHubContext* other) {
                                    return other->user_id == context->user_id &&
                                           other->lobbies.contains(lobby);
                                });
        if (!kept)
            leave_as(lobby, context->user_id);
    }
    if (server) {
        // Its entry goes before the object does, so that no later walk over the contexts meets a
        // dead pointer.
        std::erase(hub().contexts, server);
        delete server;
    }
    delete context;
}

// Deletes every context, so pointers from hub_create_context are dead afterwards; handing one to
// hub_destroy_context still does nothing, as it only compares addresses. Ticket handles go on from
// where they were.
void hub_reset() {
    std::lock_guard<std::mutex> guard(hub().lock);
    for (SteamHubContext* context : hub().contexts)
        delete context;
    hub().contexts.clear();
    hub().users.clear();
    hub().tickets.clear();
    hub().lobbies.clear();
    hub().next_lobby = 1;
    // Called with the lock held, as are the two resets below, so none of them may take it.
    hub_clear_leaderboards();
    hub().current = nullptr;
    hub().clock = 0;
    hub_reset_friends_locked();
    hub_reset_stats_locked();
}

void hub_set_current_context(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub().lock);
    hub().current = context;
}

SteamHubContext* hub_current_context() {
    std::lock_guard<std::mutex> guard(hub().lock);
    return hub().current;
}

void hub_set_interface_missing(SteamHubContext* context, SteamInterface which, bool missing) {
    std::lock_guard<std::mutex> guard(hub().lock);
    context->missing[int(which)] = missing;
}

void hub_add_controller(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub().lock);
    context->has_controller = true;
}

void hub_post_callback(SteamHubContext* context, int32_t id, const void* param, size_t size,
                       bool game_server) {
    QueuedEvent event;
    event.id = id;
    event.param.assign(static_cast<const uint8_t*>(param),
                       static_cast<const uint8_t*>(param) + size);
    event.game_server = game_server;
    std::lock_guard<std::mutex> guard(hub().lock);
    // A full queue drops the event and the caller is not told; hub_queued_event_count shows
    // whether it went in.
    if (context->queue.size() < hub_max_queued_events)
        context->queue.push_back(std::move(event));
}

uint64_t hub_begin_call(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub().lock);
    // With no room the call fails with handle 0, and the sequence does not advance.
    return context->call_room() ? context->next_call++ : 0;
}

void hub_complete_call(SteamHubContext* context, uint64_t handle, const void* param, size_t size,
                       bool io_failure) {
    std::lock_guard<std::mutex> guard(hub().lock);
    queue_completion(*context, handle, param, size, io_failure);
}

size_t hub_queued_event_count(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub().lock);
    // Includes delayed events and those of both runs, but not a logon status still held back.
    return context->queue.size();
}

void hub_set_p2p_conditions(SteamHubContext* context, const SteamP2PConditions& conditions) {
    std::lock_guard<std::mutex> guard(hub().lock);
    context->conditions = conditions;
    // Setting the same seed again starts the same sequence over. Seed 0 becomes 1, because draw
    // cannot leave a state of 0.
    context->random_state = conditions.seed ? conditions.seed : 1;
}

void hub_advance_clock(double seconds) {
    std::lock_guard<std::mutex> guard(hub().lock);
    hub().clock += seconds;
}

size_t hub_queued_packet_count(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub().lock);
    // Counts every packet in the inbox, also those not yet due or from a session not accepted.
    return context->inbox.size();
}

void hub_set_auth_refusal(SteamHubContext* context, bool refuse) {
    std::lock_guard<std::mutex> guard(hub().lock);
    context->refuse_auth = refuse;
}

void hub_set_auth_delay(SteamHubContext* context, int runs) {
    std::lock_guard<std::mutex> guard(hub().lock);
    context->auth_delay_runs = runs;
}

void hub_set_auth_response(SteamHubContext* context, int response) {
    std::lock_guard<std::mutex> guard(hub().lock);
    // A negative response ends the forcing; begin_auth_session then answers by the tickets again.
    context->forced_auth_response = response;
}

size_t hub_live_ticket_count(uint64_t user_id) {
    std::lock_guard<std::mutex> guard(hub().lock);
    // Counted by owner over all contexts, while the limit in get_auth_session_ticket counts by
    // issuer.
    return size_t(std::count_if(hub().tickets.begin(), hub().tickets.end(),
                                [&](const Ticket& ticket) { return ticket.owner == user_id; }));
}

size_t hub_begun_session_count(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub().lock);
    return context->begun_sessions.size();
}

int hub_notification_position(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub().lock);
    return context->notification_position;
}

bool hub_warning_hook_set(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub().lock);
    return context->warning_hook != nullptr;
}

bool hub_initialised(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub().lock);
    return context->initialised;
}

std::string hub_last_overlay_url(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub().lock);
    return context->last_url;
}

std::string hub_controller_configuration(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub().lock);
    return context->controller_configuration;
}

void hub_set_lobby_create_result(SteamHubContext* context, uint32_t result) {
    std::lock_guard<std::mutex> guard(hub().lock);
    // Stays in force for each later create_lobby until it is set again.
    context->lobby_create_result = result;
}

void hub_set_lobby_member_read_faults(SteamHubContext* context, int reads) {
    std::lock_guard<std::mutex> guard(hub().lock);
    context->lobby_member_read_faults = reads;
}

std::vector<uint64_t> hub_lobby_members(uint64_t lobby) {
    std::lock_guard<std::mutex> guard(hub().lock);
    HubLobby* found = find_lobby(lobby);
    // A copy, so it can be read after the lock is released; a lobby that is closed or unknown
    // gives an empty list.
    return found ? found->members : std::vector<uint64_t>{};
}

size_t hub_lobby_leave_count(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub().lock);
    return context->lobby_leaves;
}

// The caller holds hub_lock(), and keeps it while it uses the record.
const SteamHubUser* hub_user_locked(uint64_t id) {
    return find_user(id);
}

SteamHubContext* hub_running_context_locked(uint64_t user) {
    return running_context_of(user);
}

// Takes the lock itself and gives null unless the current context is started and has that
// interface.
SteamHubContext* hub_serving_context(SteamInterface which) {
    return current_interface<SteamHubContext>(which);
}

size_t hub_registration_count(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub().lock);
    return context->callbacks.size() + context->call_results.size();
}

} // namespace korvalin::steamworks
