// LanTransport: the LAN backend's transport, one non-blocking UDP socket and a table of where
// each peer lives. The LAN lobbies fill the table as they learn of peers; the connection sends to
// and receives from the peers in it and nobody else.
//
// Datagrams from an address in no record, datagrams larger than max_datagram_size and socket
// errors are dropped and counted (drops()); a receive goes on reading past them, up to
// max_skipped_per_receive of them per call, so that one sender spraying the port delays nobody's
// traffic by more than that. A transport whose socket could not be bound (the port taken, say)
// sends nothing and receives nothing, and reports the sends as done: the peers look silent.
//
// The transport also carries the leaves of the LAN lobbies left (lan_lobby_leaves.h), which go
// on from the lobbies' sockets after the lobbies are gone; the LAN client steps them.
//
// Ownership: the transport owns its socket, its table, which grows through its own allocator
// ("lan_transport" over the one given, which must outlive it), and the leaves. Threads: as
// NetworkTransport; send runs in transmit tasks side by side (it reads the table, sends on the
// socket, which the system serialises, and counts its drops in atomics); everything else, the
// table and the leaves included, on the main thread while no transmit job runs.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "network/lan/lan_lobby_leaves.h"
#include "network/lan/socket.h"
#include "network/network_transport.h"

#include <atomic>

namespace korvalin {

struct LanTransportDrops {
    u32 unknown_sender = 0;
    u32 oversize = 0; // received, or refused to send
    u32 socket_error = 0;
};

class LanTransport final : public NetworkTransport {
public:
    static constexpr u32 max_skipped_per_receive = 64;

    // Binds every interface at port (0: the system chooses, and port() tells which).
    LanTransport(u32 port, Allocator& backing);
    ~LanTransport() override = default;
    LanTransport(const LanTransport&) = delete;
    LanTransport& operator=(const LanTransport&) = delete;

    bool has_peer(PeerId peer) override;
    // False for a peer without a record and for a datagram over max_datagram_size.
    bool send(PeerId peer, const u8* bytes, u32 size) override;
    bool sends_concurrently() const override { return true; }
    bool receive(const u8*& bytes, u32& size, PeerId& sender) override;
    // Keeps the order of the other records.
    void remove_peer(PeerId peer) override;

    // Records where the peer lives, replacing what was recorded for it.
    void set_peer_address(PeerId peer, SocketAddress address);
    u32 port() const { return port_; }
    bool bound() const { return bound_; }
    LanTransportDrops drops() const;
    LanLobbyLeaves& lobby_leaves() { return lobby_leaves_; }

private:
    struct PeerRecord {
        PeerId peer;
        SocketAddress address;
    };
    PeerRecord* find(PeerId peer);
    const PeerRecord* find(SocketAddress address) const;

    ProxyAllocator allocator_;
    u32 port_;
    Socket socket_;
    PodArray<PeerRecord> peers_;
    u8 receive_buffer_[max_datagram_size];
    bool bound_ = false;
    LanTransportDrops drops_; // of receives
    std::atomic<u32> send_oversize_{0};
    std::atomic<u32> send_errors_{0};
    LanLobbyLeaves lobby_leaves_;
};

} // namespace korvalin
