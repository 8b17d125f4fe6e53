// Feeds arbitrary channel-3 packets from a few senders to a ping exchange's receive step,
// interleaved with send steps. Whatever the packets are, nothing is read past them, every packet
// sent is an 8-byte probe or an answer to a probe at least as large, and every round trip lies
// within the time that passed.
#include "foundation/memory/memory_globals.h"
#include "fuzz/fuzz_check.h"
#include "platform/steamworks/steam_api.h"
#include "steam/steam_ping_thread.h"

#include <cstring>
#include <deque>
#include <vector>

using namespace korvalin;

namespace {

constexpr u64 peers[] = {0x0110000100000002, 0x0110000100000003, 0x0110000100000004};

struct Packet {
    u64 sender;
    std::vector<u8> bytes;
};

class FedNetworking final : public steamworks::SteamNetworkingApi {
public:
    bool send_p2p_packet(uint64_t, const void* bytes, uint32_t size, int send_type,
                         int channel) override {
        check(channel == PingExchange::channel && send_type == steamworks::p2p_unreliable);
        check(size == PingExchange::packet_size);
        const u8* packet = static_cast<const u8*>(bytes);
        check(packet[0] == 0 || packet[0] == 1);
        // An answer follows a probe just read, never a smaller one.
        if (packet[0] == 1)
            check(last_read_size >= size && last_read_kind == 0);
        return true;
    }
    bool is_p2p_packet_available(uint32_t& size, int channel) override {
        if (channel != PingExchange::channel || inbox.empty())
            return false;
        size = uint32_t(inbox.front().bytes.size());
        return true;
    }
    bool read_p2p_packet(void* out, uint32_t capacity, uint32_t& size, uint64_t& remote,
                         int channel) override {
        check(channel == PingExchange::channel);
        if (inbox.empty())
            return false;
        const Packet& packet = inbox.front();
        size = uint32_t(packet.bytes.size());
        remote = packet.sender;
        // Bytes past the copy are poison the reader must not take for data.
        std::memset(out, 0xEE, capacity);
        std::memcpy(out, packet.bytes.data(), std::min<size_t>(capacity, packet.bytes.size()));
        last_read_size = size;
        last_read_kind = packet.bytes.empty() ? 0xFF : packet.bytes[0];
        inbox.pop_front();
        return true;
    }
    bool accept_p2p_session(uint64_t) override { return true; }
    bool close_p2p_session(uint64_t) override { return true; }
    bool p2p_session_state(uint64_t, steamworks::P2PSessionState&) override { return false; }

    std::deque<Packet> inbox;
    uint32_t last_read_size = 0;
    uint8_t last_read_kind = 0xFF;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    FedNetworking networking;
    PingExchange exchange(default_allocator(), &networking);
    for (u64 peer : peers)
        exchange.add_peer(peer);
    f64 now = 0;
    exchange.send_step(now);
    // Each packet: a control byte (low 2 bits: sender, bit 2: a send step first, bit 3: time
    // moves), a length byte, then that many bytes (as many as are left).
    size_t at = 0;
    while (at + 2 <= size) {
        u8 control = data[at];
        size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        at += 2;
        u64 sender = (control & 3) == 3 ? 0x0110000100000099 : peers[control & 3];
        networking.inbox.push_back({sender, std::vector<u8>(data + at, data + at + length)});
        at += length;
        if (control & 8)
            now += 0.25;
        if (control & 4)
            exchange.send_step(now);
        exchange.receive_step(now);
        for (u64 peer : peers) {
            f32 ping = exchange.ping(peer);
            check(ping >= 0 && ping <= now + 1e-6);
        }
    }
    return 0;
}
