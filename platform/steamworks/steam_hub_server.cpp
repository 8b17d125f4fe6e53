#include "platform/steamworks/steam_hub_server.h"

#include "platform/steamworks/steam_hub_context.h"
#include "platform/steamworks/steam_hub_friends_wire.h"
#include "platform/steamworks/steam_hub_game_server_wire.h"
#include "platform/steamworks/steam_hub_leaderboards_wire.h"
#include "platform/steamworks/steam_hub_list_wire.h"
#include "platform/steamworks/steam_hub_remote_storage_wire.h"
#include "platform/steamworks/steam_hub_stats_wire.h"
#include "platform/steamworks/steam_hub_wire.h"

#include <algorithm>
#include <mutex>

namespace korvalin::steamworks {

namespace {

// Events in one reply: what surely fits a frame with their parameters, of which a friend's
// accepted invitation (its connect text) is the largest.
constexpr size_t events_per_reply = 200;
constexpr uint32_t largest_event_parameter = 272;
static_assert(sizeof(GameRichPresenceJoinRequested) <= largest_event_parameter);
static_assert(13 + events_per_reply * (17 + largest_event_parameter) <= hub_max_frame);

// Runs one request on the context; false when its fields are malformed.
bool serve(SteamHubContext& context, HubRequest kind, FrameReader& in, FrameWriter& out) {
    switch (kind) {
    case HubRequest::logged_on:
        out.u8(context.logged_on());
        return true;
    case HubRequest::persona_name: {
        uint64_t id = in.u64();
        if (in.failed())
            return false;
        out.text(context.persona_name(id));
        return true;
    }
    case HubRequest::ticket: {
        uint32_t capacity = std::min(in.u32(), hub_max_payload);
        if (in.failed())
            return false;
        std::vector<uint8_t> ticket(capacity);
        uint32_t length = 0;
        uint32_t handle = context.get_auth_session_ticket(ticket.data(), capacity, length);
        out.u32(handle);
        out.blob(ticket.data(), handle ? length : 0);
        return true;
    }
    case HubRequest::begin_auth: {
        uint32_t size;
        const uint8_t* ticket = in.blob(size);
        uint64_t id = in.u64();
        if (in.failed())
            return false;
        out.u32(uint32_t(context.begin_auth_session(ticket, size, id)));
        return true;
    }
    case HubRequest::end_auth: {
        uint64_t id = in.u64();
        if (in.failed())
            return false;
        context.end_auth_session(id);
        return true;
    }
    case HubRequest::cancel_ticket: {
        uint32_t handle = in.u32();
        if (in.failed())
            return false;
        context.cancel_auth_ticket(handle);
        return true;
    }
    case HubRequest::send_p2p: {
        uint64_t remote = in.u64();
        uint8_t type = in.u8();
        uint8_t channel = in.u8();
        uint32_t size;
        const uint8_t* bytes = in.blob(size);
        if (in.failed())
            return false;
        out.u8(context.send_p2p_packet(remote, bytes, size, type, channel));
        return true;
    }
    case HubRequest::p2p_available: {
        uint8_t channel = in.u8();
        if (in.failed())
            return false;
        uint32_t size = 0;
        bool available = context.is_p2p_packet_available(size, channel);
        out.u8(available);
        out.u32(available ? size : 0);
        return true;
    }
    case HubRequest::read_p2p: {
        uint32_t capacity = std::min(in.u32(), hub_max_payload);
        uint8_t channel = in.u8();
        if (in.failed())
            return false;
        std::vector<uint8_t> packet(capacity);
        uint32_t size = 0;
        uint64_t remote = 0;
        bool read = context.read_p2p_packet(packet.data(), capacity, size, remote, channel);
        out.u8(read);
        out.u32(read ? size : 0);
        out.u64(remote);
        out.blob(packet.data(), read ? std::min(size, capacity) : 0);
        return true;
    }
    case HubRequest::accept_p2p:
    case HubRequest::close_p2p: {
        uint64_t remote = in.u64();
        if (in.failed())
            return false;
        out.u8(kind == HubRequest::accept_p2p ? context.accept_p2p_session(remote)
                                              : context.close_p2p_session(remote));
        return true;
    }
    case HubRequest::p2p_state: {
        uint64_t remote = in.u64();
        if (in.failed())
            return false;
        P2PSessionState state;
        bool known = context.p2p_session_state(remote, state);
        out.u8(known);
        out.u8(state.connection_active);
        out.u8(state.connecting);
        out.u8(state.session_error);
        out.u32(state.packets_queued);
        out.u32(state.remote_ip);
        out.u32(state.remote_port);
        return true;
    }
    case HubRequest::take_events: {
        uint8_t game_server = in.u8();
        if (in.failed())
            return false;
        std::vector<QueuedEvent> events =
            hub_take_events(&context, game_server != 0, events_per_reply);
        out.u32(uint32_t(events.size()));
        for (const QueuedEvent& event : events) {
            out.u32(uint32_t(event.id));
            out.u8(uint8_t((event.game_server ? hub_event_game_server : 0) |
                           (event.completion ? hub_event_completion : 0) |
                           (event.io_failure ? hub_event_io_failure : 0)));
            out.u64(event.handle);
            out.blob(event.param.data(),
                     std::min(uint32_t(event.param.size()), largest_event_parameter));
        }
        return true;
    }
    case HubRequest::game_server:
    case HubRequest::matchmaking:
    case HubRequest::server_query:
        return hub_serve_game_server_request(context, kind, in, out);
    case HubRequest::lobby_list:
    case HubRequest::server_list:
        return hub_serve_list_request(context, kind, in, out);
    case HubRequest::remote_storage:
        return hub_serve_remote_storage_request(context, in, out);
    case HubRequest::leaderboards:
        return hub_serve_leaderboards_request(context, in, out);
    case HubRequest::friends:
        return hub_serve_friends_request(context, in, out);
    case HubRequest::user_stats:
        return hub_serve_stats_request(context, in, out);
    case HubRequest::game_server_p2p: {
        HubRequest inner = HubRequest(in.u8());
        if (in.failed() || inner < HubRequest::send_p2p || inner > HubRequest::p2p_state)
            return false;
        SteamHubContext* server;
        {
            std::lock_guard<std::mutex> guard(hub_lock());
            server = context.game_server.server;
        }
        if (!server) {
            out.u8(0);
            return true;
        }
        return serve(*server, inner, in, out);
    }
    default:
        return false;
    }
}

} // namespace

HubServer::~HubServer() {
    while (!clients_.empty())
        forget(clients_.begin());
}

void HubServer::forget(std::map<uint64_t, Client>::iterator client) {
    hub_destroy_context(client->second.context);
    clients_.erase(client);
}

void HubServer::expire(double now) {
    for (auto client = clients_.begin(); client != clients_.end();) {
        auto next = std::next(client);
        if (now - client->second.last_seen > idle_limit)
            forget(client);
        client = next;
    }
}

bool HubServer::handle(uint64_t client, const uint8_t* frame, size_t size, double now,
                       std::vector<uint8_t>& reply) {
    if (size > hub_max_frame)
        return false;
    FrameReader in(frame, size);
    uint32_t magic = in.u32();
    uint32_t sequence = in.u32();
    uint8_t code = in.u8();
    if (in.failed() || magic != hub_frame_magic)
        return false;
    HubRequest kind = HubRequest(code);
    auto known = clients_.find(client);

    if (kind == HubRequest::hello) {
        std::string text = in.text();
        // The same hello again (its reply was slow or lost, and the process sent it anew) is
        // answered as the first was: starting afresh would drop what others sent the process
        // since. Any other hello starts the process afresh, also when its address was known.
        if (known != clients_.end() && !in.failed() && known->second.hello == text &&
            known->second.sequence == sequence) {
            known->second.last_seen = now;
            reply = known->second.reply;
            return true;
        }
        if (known != clients_.end())
            forget(known);
        FrameWriter out(sequence, code | hub_reply_bit);
        SteamHubUser user;
        if (in.failed() || clients_.size() >= max_clients || !hub_find_user(text, user)) {
            out.u8(0);
        } else {
            SteamHubContext* context = hub_create_context(user.id, app_);
            hub_start_context(context);
            clients_[client] = {context, sequence, {}, now, text};
            out.u8(1);
            out.u64(user.id);
            out.u32(app_);
            out.text(user.persona_name.c_str());
            out.text(user.language.c_str());
            out.text(user.country.c_str());
            out.text(user.data_folder.c_str());
            out.u8(user.low_violence);
            out.u8(user.logged_on);
            clients_[client].reply = out.bytes();
        }
        reply = out.bytes();
        return true;
    }
    if (known == clients_.end()) {
        reply = FrameWriter(sequence, hub_refused).bytes();
        return true;
    }
    Client& record = known->second;
    record.last_seen = now;
    if (sequence == record.sequence) {
        reply = record.reply;
        return true;
    }
    // Sequences only grow, so an older one is a copy that arrived late. They wrap after 2^32
    // calls (weeks for a busy server), so older means fewer than half the range behind: the
    // engine's counter_before, written out here because the platform layers stand below it.
    if (int32_t(sequence - record.sequence) < 0)
        return false;
    if (kind == HubRequest::goodbye) {
        reply = FrameWriter(sequence, code | hub_reply_bit).bytes();
        forget(known);
        return true;
    }
    if (code == 0 || code >= uint8_t(HubRequest::end))
        return false;
    FrameWriter out(sequence, code | hub_reply_bit);
    if (!serve(*record.context, kind, in, out))
        return false;
    record.sequence = sequence;
    record.reply = out.bytes();
    reply = out.bytes();
    return true;
}

} // namespace korvalin::steamworks
