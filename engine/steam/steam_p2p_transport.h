// SteamP2PTransport: the transport of the Steam backends. The connection's datagrams travel on
// peer-to-peer channel 0, authentication messages on channel 1, voice on channel 2; channel 3
// belongs to the ping thread and channel 4 carries the one zero byte that opens a session with a
// new peer. Before a channel-0 datagram reaches the connection it is offered to every packet
// filter, in order (all of them see it); one that any filter consumed is not delivered, and the
// receive goes on to the next datagram.
//
// Peers: only valid Steam ids can be addressed (has_peer is false for the invalid id and for ids
// that stand for nobody), and at most max_peers of them at once, so that a flood of strangers
// cannot make endpoints without end.
//
// Ownership: owned by its backend; it holds the networking interface the backend hands it each
// update (none before the first), the filters it was given (their owners remove them before they
// go) and one receive buffer, which what a receive hands out points into until the next read.
// Threads: send and send_voice may run in the connection's transmit tasks under its lock; all else
// on the main thread while no transmit job runs. Failure: without an interface sends report done
// (main channel) or false, and receives find nothing; a failed send of the main channel is not
// reported (the connection resends); datagrams over the buffer are dropped and counted.
#pragma once

#include "network/network_transport.h"
#include "platform/steamworks/steam_api.h"

namespace korvalin {

// Returns true when it consumed the datagram.
using PacketFilterFunction = bool (*)(PeerId sender, const u8* bytes, u32 size, void* context);

struct PacketFilter {
    PacketFilterFunction function;
    void* context;
};

class SteamP2PTransport final : public NetworkTransport {
public:
    static constexpr u32 max_filters = 10;
    static constexpr u32 max_peers = 256;
    static constexpr int connection_channel = 0;
    static constexpr int auth_channel = 1;
    static constexpr int voice_channel = 2;
    static constexpr int open_channel = 4;

    SteamP2PTransport() = default;
    ~SteamP2PTransport() override = default;
    SteamP2PTransport(const SteamP2PTransport&) = delete;
    SteamP2PTransport& operator=(const SteamP2PTransport&) = delete;

    bool has_peer(PeerId peer) override;
    // True also when nothing could be sent.
    bool send(PeerId peer, const u8* bytes, u32 size) override;
    bool receive(const u8*& bytes, u32& size, PeerId& sender) override;
    // Opens the session with the zero byte on channel 4.
    void open_peer(PeerId peer) override;
    // Closes the session.
    void remove_peer(PeerId peer) override;
    PeerAuthSession* create_auth_session(Allocator& allocator, PeerId peer) override;
    bool send_auth_message(PeerId peer, const u8* bytes, u32 size) override;
    bool receive_auth_message(const u8*& bytes, u32& size, PeerId& sender) override;
    bool send_voice(PeerId peer, const u8* bytes, u32 size, bool no_delay);
    bool receive_voice(const u8*& bytes, u32& size, PeerId& sender);

    void set_networking(steamworks::SteamNetworkingApi* networking) { networking_ = networking; }
    steamworks::SteamNetworkingApi* networking() const { return networking_; }
    // False (logged) when max_filters are installed already.
    bool add_filter(PacketFilterFunction function, void* context);
    // The last filter takes the removed one's place; nothing when not found.
    void remove_filter(PacketFilterFunction function, void* context);
    u32 filter_count() const { return filter_count_; }
    // Datagrams read whole but too large for the receive buffer.
    u32 oversize_drops() const { return oversize_drops_; }

private:
    bool read(int channel, const u8*& bytes, u32& size, PeerId& sender);
    bool is_open(PeerId peer) const;

    steamworks::SteamNetworkingApi* networking_ = nullptr;
    PacketFilter filters_[max_filters] = {};
    u32 filter_count_ = 0;
    PeerId open_[max_peers] = {};
    u32 open_count_ = 0;
    u32 oversize_drops_ = 0;
    u8 buffer_[max_datagram_size];
};

} // namespace korvalin
