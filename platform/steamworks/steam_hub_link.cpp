#include "platform/steamworks/steam_hub_link.h"

#include "platform/net/sockets.h"
#include "platform/steamworks/steam_hub_context.h"
#include "platform/steamworks/steam_hub_wire.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>

namespace korvalin::steamworks {

namespace {

using Clock = std::chrono::steady_clock;

// Each attempt waits this long for its reply before the request goes again.
constexpr auto attempt_wait = std::chrono::milliseconds(250);

bool parse_hub_address(const char* text, net::Ipv4Endpoint& out) {
    unsigned a, b, c, d, port;
    char end;
    if (std::sscanf(text, "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &port, &end) == 5) {
        if (a != 127 || b > 255 || c > 255 || d > 255 || port == 0 || port > 65535)
            return false;
        out = {a << 24 | b << 16 | c << 8 | d, uint16_t(port)};
        return true;
    }
    if (std::sscanf(text, "%u%c", &port, &end) == 1 && port != 0 && port <= 65535) {
        out = {0x7F000001, uint16_t(port)};
        return true;
    }
    return false;
}

class LinkedContext final : public SteamHubContext {
public:
    LinkedContext(net::SocketHandle socket, net::Ipv4Endpoint hub)
        : SteamHubContext(0, 0), socket_(socket), hub_(hub) {}
    ~LinkedContext() override {
        if (!lost_) {
            std::vector<uint8_t> reply;
            call(request(HubRequest::goodbye), reply);
        }
        net::close_socket(socket_);
    }

    bool hello(const char* user_text) {
        FrameWriter frame = request(HubRequest::hello);
        frame.text(user_text);
        std::vector<uint8_t> reply;
        FrameReader in = call(frame, reply);
        if (!in.u8())
            return false;
        user_id = in.u64();
        app = in.u32();
        in.text(); // the persona name, asked for by id when needed
        language_ = in.text();
        country_ = in.text();
        data_folder_ = in.text();
        low_violence_ = in.u8() != 0;
        return !in.failed();
    }

    bool linked() const override { return true; }

    bool logged_on() override {
        std::vector<uint8_t> reply;
        return call(request(HubRequest::logged_on), reply).u8() != 0;
    }
    const char* user_data_folder() override { return data_folder_.c_str(); }
    const char* persona_name(uint64_t id) override {
        FrameWriter frame = request(HubRequest::persona_name);
        frame.u64(id);
        std::vector<uint8_t> reply;
        std::string name = call(frame, reply).text();
        std::lock_guard<std::mutex> guard(link_lock_);
        // Kept for good: the caller holds the text as the services' own.
        return names_.insert_or_assign(id, name).first->second.c_str();
    }
    const char* current_game_language() override { return language_.c_str(); }
    bool is_low_violence() override { return low_violence_; }
    const char* ip_country() override { return country_.c_str(); }

    uint32_t get_auth_session_ticket(void* out, uint32_t capacity, uint32_t& length) override {
        length = 0;
        FrameWriter frame = request(HubRequest::ticket);
        frame.u32(capacity);
        std::vector<uint8_t> reply;
        FrameReader in = call(frame, reply);
        uint32_t handle = in.u32();
        uint32_t size;
        const uint8_t* ticket = in.blob(size);
        if (in.failed() || handle == 0 || size > capacity)
            return 0;
        std::memcpy(out, ticket, size);
        length = size;
        return handle;
    }
    int begin_auth_session(const void* ticket, uint32_t size, uint64_t id) override {
        if (size > hub_max_payload)
            return begin_auth_invalid_ticket;
        FrameWriter frame = request(HubRequest::begin_auth);
        frame.blob(ticket, size);
        frame.u64(id);
        std::vector<uint8_t> reply;
        FrameReader in = call(frame, reply);
        uint32_t result = in.u32();
        return in.failed() ? begin_auth_invalid_ticket : int(result);
    }
    void end_auth_session(uint64_t id) override {
        FrameWriter frame = request(HubRequest::end_auth);
        frame.u64(id);
        std::vector<uint8_t> reply;
        call(frame, reply);
    }
    void cancel_auth_ticket(uint32_t handle) override {
        FrameWriter frame = request(HubRequest::cancel_ticket);
        frame.u32(handle);
        std::vector<uint8_t> reply;
        call(frame, reply);
    }

    bool send_p2p_packet(uint64_t remote, const void* bytes, uint32_t size, int send_type,
                         int channel) override {
        if (size > hub_max_payload || (!bytes && size != 0) || send_type < 0 || send_type > 255 ||
            channel < 0 || channel > 255)
            return false;
        FrameWriter frame = request(HubRequest::send_p2p);
        frame.u64(remote);
        frame.u8(uint8_t(send_type));
        frame.u8(uint8_t(channel));
        frame.blob(bytes, size);
        std::vector<uint8_t> reply;
        return call(frame, reply).u8() != 0;
    }
    bool is_p2p_packet_available(uint32_t& size, int channel) override {
        if (channel < 0 || channel > 255)
            return false;
        FrameWriter frame = request(HubRequest::p2p_available);
        frame.u8(uint8_t(channel));
        std::vector<uint8_t> reply;
        FrameReader in = call(frame, reply);
        bool available = in.u8() != 0;
        uint32_t whole = in.u32();
        if (!available || in.failed())
            return false;
        size = whole;
        return true;
    }
    bool read_p2p_packet(void* out, uint32_t capacity, uint32_t& size, uint64_t& remote,
                         int channel) override {
        if (channel < 0 || channel > 255)
            return false;
        FrameWriter frame = request(HubRequest::read_p2p);
        frame.u32(std::min(capacity, hub_max_payload));
        frame.u8(uint8_t(channel));
        std::vector<uint8_t> reply;
        FrameReader in = call(frame, reply);
        bool read = in.u8() != 0;
        uint32_t whole = in.u32();
        uint64_t from = in.u64();
        uint32_t copied;
        const uint8_t* bytes = in.blob(copied);
        if (!read || in.failed() || copied > capacity || copied > whole)
            return false;
        std::memcpy(out, bytes, copied);
        size = whole;
        remote = from;
        return true;
    }
    bool accept_p2p_session(uint64_t remote) override {
        return peer_call(HubRequest::accept_p2p, remote);
    }
    bool close_p2p_session(uint64_t remote) override {
        return peer_call(HubRequest::close_p2p, remote);
    }
    bool p2p_session_state(uint64_t remote, P2PSessionState& out) override {
        FrameWriter frame = request(HubRequest::p2p_state);
        frame.u64(remote);
        std::vector<uint8_t> reply;
        FrameReader in = call(frame, reply);
        bool known = in.u8() != 0;
        P2PSessionState state;
        state.connection_active = in.u8() != 0;
        state.connecting = in.u8() != 0;
        state.session_error = in.u8();
        state.packets_queued = in.u32();
        state.remote_ip = in.u32();
        state.remote_port = uint16_t(in.u32());
        if (!known || in.failed())
            return false;
        out = state;
        return true;
    }

    void fetch_events(bool game_server) override {
        FrameWriter frame = request(HubRequest::take_events);
        frame.u8(game_server ? 1 : 0);
        std::vector<uint8_t> reply;
        FrameReader in = call(frame, reply);
        uint32_t count = in.u32();
        std::vector<QueuedEvent> events;
        for (uint32_t i = 0; i < count && !in.failed(); ++i) {
            QueuedEvent event;
            event.id = int32_t(in.u32());
            uint8_t flags = in.u8();
            event.game_server = flags & hub_event_game_server;
            event.completion = flags & hub_event_completion;
            event.io_failure = flags & hub_event_io_failure;
            event.handle = in.u64();
            uint32_t size;
            const uint8_t* param = in.blob(size);
            event.param.assign(param, param + size);
            if (!in.failed())
                events.push_back(std::move(event));
        }
        hub_queue_events(this, std::move(events));
    }

private:
    // The sequence is given when the frame is sent (call), so that frames built on two threads
    // still reach the hub program in sequence order: it drops an older one as a late copy.
    static FrameWriter request(HubRequest kind) { return FrameWriter(0, uint8_t(kind)); }

    bool peer_call(HubRequest kind, uint64_t remote) {
        FrameWriter frame = request(kind);
        frame.u64(remote);
        std::vector<uint8_t> reply;
        return call(frame, reply).u8() != 0;
    }

    // The reply's fields after its header, read from storage; an empty reader (every field
    // zero) when the link is lost or the hub refused.
    FrameReader call(FrameWriter&& frame, std::vector<uint8_t>& storage) {
        return call(frame, storage);
    }
    FrameReader call(FrameWriter& frame, std::vector<uint8_t>& storage) {
        std::lock_guard<std::mutex> guard(link_lock_);
        FrameReader none(nullptr, 0);
        if (lost_)
            return none;
        std::vector<uint8_t>& bytes = frame.bytes();
        uint32_t sequence = ++sequence_;
        for (int i = 0; i < 4; ++i)
            bytes[4 + size_t(i)] = uint8_t(sequence >> (8 * i));
        uint8_t kind = bytes[8];
        storage.resize(hub_max_frame);
        Clock::time_point give_up =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(hub_link_timeout));
        while (Clock::now() < give_up) {
            net::send_to(socket_, bytes.data(), uint32_t(bytes.size()), hub_);
            Clock::time_point resend = std::min(give_up, Clock::now() + attempt_wait);
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    resend - Clock::now());
                if (left.count() <= 0)
                    break;
                pollfd wait{socket_, POLLIN, 0};
                if (poll(&wait, 1, int(left.count())) <= 0)
                    continue;
                net::Ipv4Endpoint from;
                int got = net::receive_from(socket_, storage.data(), hub_max_frame, from);
                if (got < 9 || from.address != hub_.address || from.port != hub_.port)
                    continue;
                FrameReader in(storage.data(), size_t(got));
                if (in.u32() != hub_frame_magic || in.u32() != sequence)
                    continue; // a late reply to an earlier attempt
                uint8_t answer = in.u8();
                if (answer == hub_refused) {
                    lost_ = true;
                    return none;
                }
                if (answer != (kind | hub_reply_bit))
                    continue;
                return in;
            }
        }
        lost_ = true;
        return none;
    }

    net::SocketHandle socket_;
    net::Ipv4Endpoint hub_;
    std::mutex link_lock_;
    uint32_t sequence_ = 0;
    bool lost_ = false;
    std::string language_, country_, data_folder_;
    bool low_violence_ = false;
    std::map<uint64_t, std::string> names_;
};

} // namespace

SteamHubContext* hub_connect_from_environment() {
    const char* address = std::getenv("KORVALIN_STEAM_HUB");
    const char* user = std::getenv("KORVALIN_STEAM_USER");
    net::Ipv4Endpoint hub;
    if (!address || !*address || !user || !parse_hub_address(address, hub))
        return nullptr;
    net::SocketHandle socket = net::open_socket(net::SocketKind::datagram);
    if (socket == net::invalid_socket)
        return nullptr;
    if (!net::bind_socket(socket, {0x7F000001, 0})) {
        net::close_socket(socket);
        return nullptr;
    }
    LinkedContext* context = new LinkedContext(socket, hub);
    if (!context->hello(user)) {
        delete context;
        return nullptr;
    }
    return context;
}

} // namespace korvalin::steamworks
