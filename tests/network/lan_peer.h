// A LAN peer outside a Network, for the lobby tests: its transport, its connection and its lobby,
// stepped in the Network's order (the LAN client's leaves, the connection's receive, the lobby,
// the endpoints in use, the transmit), so that joiners shake hands with their host's transport.
// Delivered sections are read for the connection's own control messages only. The peers in playing
// stay in use as a game session's would, with or without a lobby.
#pragma once

#include "foundation/memory/memory_globals.h"
#include "network/bit_stream.h"
#include "network/connection.h"
#include "network/lan/lan_lobby.h"
#include "network/lan/lan_transport.h"

#include <cstring>
#include <memory>
#include <vector>

namespace korvalin::test {

struct LanPeer {
    LanPeer(JobDispatcher& jobs, Allocator& allocator, PeerId id)
        : transport(0, allocator), connection(transport, jobs, 65536, 65536, false),
          lobby(std::make_unique<LanLobby>(allocator, connection, transport, id)), id(id) {
        LanPeer* self = this;
        callback.function = &LanPeer::deliver;
        std::memcpy(callback.context, &self, sizeof self);
    }

    // Without a lobby (it left) the connection still runs.
    void step(f32 dt) {
        transport.lobby_leaves().update(dt);
        connection.update(dt);
        connection.receive(callback);
        PeerIdSet in_use(default_allocator());
        for (PeerId peer : playing)
            in_use.get_or_insert(peer);
        if (lobby) {
            lobby->update(dt);
            lobby->add_peers_in_use(in_use);
        }
        connection.update_usage(in_use);
        connection.transmit();
    }

    static void deliver(void* context, PeerId sender, u32, const u8* bytes, u32 size, float) {
        LanPeer* self;
        std::memcpy(&self, context, sizeof self);
        BitStream reader;
        reader.init(const_cast<u8*>(bytes), size);
        while (reader.bytes_left() > 0 && !reader.overflowed()) {
            u8 type = reader.read_u8();
            if (type < 250)
                return;
            self->connection.handle_control_message(sender, type, reader);
        }
    }

    LanTransport transport;
    Connection connection;
    std::unique_ptr<LanLobby> lobby;
    PeerId id;
    std::vector<PeerId> playing;
    ReceiveCallback callback;
};

} // namespace korvalin::test
