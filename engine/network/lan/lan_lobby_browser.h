// LanLobbyBrowser: finds LAN lobbies by broadcast. A refresh sends a lobby query (type 5) to the
// broadcast address at a port; for the next 3 seconds every lobby socket that answers (type 6) is
// listed, and the lobby data its host sends (type 9 chunks) is gathered and acknowledged (type 10
// {0, hash of the data held}). The list stays until the next refresh.
//
// Ownership: the browser owns its socket (broadcast allowed, non-blocking, bound by the system at
// the first send) and its list, from its own "lan_lobby_browser" allocator over the one given,
// which must outlive it. Threads: the main thread (the LAN client's update). Failure: socket
// errors are not reported; a datagram that cannot be acted on (an answer once the list is full at
// max_lobbies, a chunk that cannot be stored, a chunk from an address not listed, an unknown
// type) is dropped and counted.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "network/lan/lan_data_block.h"
#include "network/lan/socket.h"

namespace korvalin {

struct LanLobbyInfo {
    explicit LanLobbyInfo(Allocator& allocator) : data(allocator) {}
    SocketAddress address;
    LanDataBlock data;
};

class LanLobbyBrowser {
public:
    static constexpr f32 refresh_seconds = 3.0f;
    static constexpr u32 max_lobbies = 256;

    explicit LanLobbyBrowser(Allocator& backing);
    LanLobbyBrowser(const LanLobbyBrowser&) = delete;
    LanLobbyBrowser& operator=(const LanLobbyBrowser&) = delete;

    // Where queries go; 255.255.255.255 unless set.
    void set_broadcast_address(u32 address) { broadcast_address_ = address; }
    // Nothing while refreshing; otherwise clears the list and queries the port.
    void refresh(u32 port);
    // Reads at most one datagram while refreshing.
    void update(f32 dt);
    bool is_refreshing() const { return refreshing_; }
    u32 num_lobbies() const { return lobbies_.size(); }
    const LanLobbyInfo& lobby(u32 index) const { return lobbies_[index]; }
    u32 drops() const { return drops_; }
    // The port answers come back to; 0 before the first refresh.
    u32 port() const { return socket_.local_address().port; }

private:
    ProxyAllocator allocator_;
    Array<LanLobbyInfo> lobbies_;
    bool refreshing_ = false;
    f32 timer_ = 0;
    Socket socket_;
    u32 broadcast_address_ = 0xFFFFFFFF;
    u32 drops_ = 0;
    u8 buffer_[1200];
};

} // namespace korvalin
