// The frames between a process and the hub program (korvalin_steam_hub) over loopback UDP. A
// request is {u32 magic, u32 sequence, u8 kind, fields}; its reply repeats magic and sequence
// with the kind's reply bit set (or hub_refused: the hub does not know the process). Numbers are
// little-endian; a blob is a u32 length and its bytes, a text a u16 length and its bytes.
//
// FrameWriter and FrameReader are plain values for one thread. A reader never reads past its
// frame: reading beyond the end, or a length over what is left, sets failed() and yields zeros
// and empty blobs from then on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace korvalin::steamworks {

constexpr uint32_t hub_frame_magic = 0x3148534B; // "KSH1"
// What fits one UDP datagram, with room for the header.
constexpr uint32_t hub_max_frame = 65000;
// The largest packet a process served by the hub program may send or read.
constexpr uint32_t hub_max_payload = 60000;

enum class HubRequest : uint8_t {
    hello = 1, // text user -> u8 known, u64 id, u32 app, text name, language, country,
               // data folder, u8 low violence, u8 logged on
    goodbye,
    logged_on,       // -> u8
    persona_name,    // u64 id -> text
    ticket,          // u32 capacity -> u32 handle, blob
    begin_auth,      // blob ticket, u64 id -> u32 result
    end_auth,        // u64 id
    cancel_ticket,   // u32 handle
    send_p2p,        // u64 remote, u8 type, u8 channel, blob -> u8
    p2p_available,   // u8 channel -> u8, u32 size
    read_p2p,        // u32 capacity, u8 channel -> u8, u32 whole size, u64 remote, blob
    accept_p2p,      // u64 remote -> u8
    close_p2p,       // u64 remote -> u8
    p2p_state,       // u64 remote -> u8, u8 active, u8 connecting, u8 error, u32 queued, u32 ip,
                     // u32 port
    take_events,     // u8 game server -> u32 count, per event: u32 id, u8 flags, u64 handle, blob
    game_server,     // u8 GameServerCall, its fields -> its reply (steam_hub_game_server_wire.h)
    game_server_p2p, // u8 send_p2p..p2p_state, that kind's fields -> its reply, as the game
                     // server's side; u8 0 when the process runs no server
    matchmaking,     // u8 MatchmakingCall, its fields -> its reply
    server_query,    // u8 ServerQueryKind, u32 ip, u32 query port -> u8 found, the details,
                     // rules or players
    lobby_list,      // u8 LobbyListCall, its fields -> its reply (steam_hub_list_wire.h)
    server_list,     // u8 ServerListCall, its fields -> its reply
    friends,         // u8 FriendsCall, its fields -> its reply (steam_hub_friends_wire.h)
    user_stats,      // u8 StatsCall, its fields -> its reply (steam_hub_stats_wire.h)
    remote_storage,  // u8 RemoteStorageCall, its fields -> its reply
                     // (steam_hub_remote_storage_wire.h)
    leaderboards,    // u8 LeaderboardCall, its fields -> its reply (steam_hub_leaderboards_wire.h)
    end
};
constexpr uint8_t hub_reply_bit = 0x80;
constexpr uint8_t hub_refused = 0xFF;
// Event flags.
constexpr uint8_t hub_event_game_server = 1;
constexpr uint8_t hub_event_completion = 2;
constexpr uint8_t hub_event_io_failure = 4;

class FrameWriter {
public:
    FrameWriter(uint32_t sequence, uint8_t kind) {
        u32(hub_frame_magic);
        u32(sequence);
        u8(kind);
    }
    void u8(uint8_t value) { bytes_.push_back(value); }
    void u32(uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes_.push_back(uint8_t(value >> (8 * i)));
    }
    void u64(uint64_t value) {
        u32(uint32_t(value));
        u32(uint32_t(value >> 32));
    }
    void blob(const void* bytes, uint32_t size) {
        u32(size);
        const uint8_t* first = static_cast<const uint8_t*>(bytes);
        bytes_.insert(bytes_.end(), first, first + size);
    }
    void text(const char* value) {
        size_t length = value ? std::strlen(value) : 0;
        if (length > 0xFFFF)
            length = 0xFFFF;
        bytes_.push_back(uint8_t(length));
        bytes_.push_back(uint8_t(length >> 8));
        bytes_.insert(bytes_.end(), value, value + length);
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

class FrameReader {
public:
    FrameReader(const uint8_t* bytes, size_t size) : at_(bytes), end_(bytes + size) {}

    uint8_t u8() {
        if (!take(1))
            return 0;
        return at_[-1];
    }
    uint32_t u32() {
        if (!take(4))
            return 0;
        return uint32_t(at_[-4]) | uint32_t(at_[-3]) << 8 | uint32_t(at_[-2]) << 16 |
               uint32_t(at_[-1]) << 24;
    }
    uint64_t u64() {
        uint64_t low = u32();
        return low | uint64_t(u32()) << 32;
    }
    // The blob's bytes stay in the frame.
    const uint8_t* blob(uint32_t& size) {
        size = u32();
        if (!take(size)) {
            size = 0;
            return nullptr;
        }
        return at_ - size;
    }
    std::string text() {
        uint32_t length = u8();
        length |= uint32_t(u8()) << 8;
        if (!take(length))
            return {};
        return std::string(reinterpret_cast<const char*>(at_ - length), length);
    }
    bool failed() const { return failed_; }

private:
    bool take(size_t count) {
        if (failed_ || size_t(end_ - at_) < count) {
            failed_ = true;
            return false;
        }
        at_ += count;
        return true;
    }

    const uint8_t* at_;
    const uint8_t* end_;
    bool failed_ = false;
};

// A process's way to the hub program: sends the request frame (its sequence is filled in) and
// answers the reply's fields after its header, read from storage; every field reads zero when
// the link is lost or the hub refused. Implemented by the link (steam_hub_link.cpp).
class HubCaller {
public:
    virtual FrameReader call(FrameWriter& frame, std::vector<uint8_t>& storage) = 0;

protected:
    ~HubCaller() = default;
};

} // namespace korvalin::steamworks
