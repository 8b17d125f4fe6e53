// A LAN peer outside a Network, for the lobby tests: its transport, its connection and its lobby,
// stepped in the Network's order (the connection's receive, the lobby, the endpoints in use, the
// transmit), so that joiners shake hands with their host's transport. Delivered sections are read
// for the connection's own control messages only.
#pragma once

#include "foundation/memory/memory_globals.h"
#include "network/bit_stream.h"
#include "network/connection.h"
#include "network/lan/lan_lobby.h"
#include "network/lan/lan_transport.h"

#include <cstring>
#include <memory>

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
        connection.update(dt);
        connection.receive(callback);
        PeerIdSet in_use(default_allocator());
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
    ReceiveCallback callback;
};

} // namespace korvalin::test
