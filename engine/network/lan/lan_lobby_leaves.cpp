#include "network/lan/lan_lobby_leaves.h"

#include "network/lan/lan_wire.h"

namespace korvalin {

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

void LanLobbyLeaves::send_leave(Leave& leave) {
    u8 leaving[9] = {lan_leaving};
    write_u64_be(leaving + 1, leave.own);
    leave.socket.send_to(leaving, sizeof leaving, leave.host);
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
            if (size < 1 || from != leave.host)
                continue;
            confirmed = confirmed || datagram[0] == lan_removed;
            listed = listed || datagram[0] == lan_member_list;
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
