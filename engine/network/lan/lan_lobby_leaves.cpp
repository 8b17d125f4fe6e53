#include "network/lan/lan_lobby_leaves.h"

#include "network/lan/lan_wire.h"

namespace korvalin {

namespace {

// Whether a member list (type, u16 count, records of 16 bytes starting with the peer id, u64
// game-session host) names the peer.
bool list_names(const u8* list, u32 size, PeerId peer) {
    if (size < 3)
        return false;
    u32 count = u32(list[1]) << 8 | list[2];
    if (size != 3 + count * 16 + 8)
        return false;
    for (u32 i = 0; i < count; ++i) {
        u64 listed = 0;
        for (u32 k = 0; k < 8; ++k)
            listed = listed << 8 | list[3 + i * 16 + k];
        if (listed == peer)
            return true;
    }
    return false;
}

} // namespace

void LanLobbyLeaves::leave(Socket& socket, SocketAddress host, PeerId own) {
    // A free slot, else the one closest to its end.
    Leave* slot = &leaves_[0];
    for (Leave& leave : leaves_) {
        if (!leave.socket.is_open()) {
            slot = &leave;
            break;
        }
        if (leave.time_left < slot->time_left)
            slot = &leave;
    }
    slot->socket = static_cast<Socket&&>(socket);
    slot->host = host;
    slot->own = own;
    slot->time_left = leave_grace;
    send_leave(*slot);
}

void LanLobbyLeaves::send_leave(Leave& leave, SocketAddress to) {
    u8 leaving[9] = {lan_leaving};
    write_u64_be(leaving + 1, leave.own);
    leave.socket.send_to(leaving, sizeof leaving, to);
}

void LanLobbyLeaves::send_leave(Leave& leave) {
    send_leave(leave, leave.host);
    leave.resend = resend_interval;
}

void LanLobbyLeaves::update(f32 dt) {
    for (Leave& leave : leaves_) {
        if (!leave.socket.is_open())
            continue;
        bool listed = false, confirmed = false;
        for (u32 i = 0; i < max_datagrams_per_update; ++i) {
            u8 datagram[1200];
            SocketAddress from;
            int size = leave.socket.receive_from(datagram, sizeof datagram, from);
            if (size == net::receive_nothing || (size < 0 && size != net::receive_oversize))
                break;
            if (size < 1)
                continue;
            if (from == leave.host) {
                confirmed = confirmed || datagram[0] == lan_removed;
                listed = listed || datagram[0] == lan_member_list;
            } else if (datagram[0] == lan_member_list &&
                       list_names(datagram, u32(size), leave.own)) {
                // A member that took the lobby over when its host left holds this side as a
                // member still, and lists it here: it is told too.
                send_leave(leave, from);
            }
        }
        leave.time_left -= dt;
        leave.resend -= dt;
        if (confirmed || leave.time_left <= 0)
            leave.socket.close();
        else if (listed || leave.resend <= 0)
            send_leave(leave);
    }
}

void LanLobbyLeaves::release_port(u32 port) {
    for (Leave& leave : leaves_) {
        if (leave.socket.is_open() && leave.socket.local_address().port == port)
            leave.socket.close();
    }
}

u32 LanLobbyLeaves::size() const {
    u32 count = 0;
    for (const Leave& leave : leaves_)
        count += leave.socket.is_open();
    return count;
}

} // namespace korvalin
