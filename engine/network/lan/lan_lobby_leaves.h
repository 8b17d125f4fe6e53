// LanLobbyLeaves: the leaves of LAN lobbies this side was a member of, carried on after the lobby
// object is gone. A leave is one datagram; lost, the host keeps a member whose game plays on (its
// endpoint answers pings) listed for as long as it plays. So a leaving member's lobby hands its
// socket over, and the leave goes again from it, from the address the host knows the member by,
// every resend_interval and in answer to each member list that host still sends there, until the
// host confirms it with its removal message or leave_grace passes.
//
// Only that lobby's socket answers, and only the host the lobby had or a list that names this
// side (a member that took the lobby over lists the members it inherited): no other lobby can
// make this side leave it, and an answer is one leave per list, fewer bytes than the list.
//
// Bounds: at most max_leaves at once, each for leave_grace at most; one more ends the oldest.
//
// Ownership: the table owns the sockets handed to it and closes each as its leave ends; it
// allocates nothing. Threads: the main thread. Failure: none of its own; a send that fails is one
// more lost datagram, and a leave whose host never confirms ends with its grace.
#pragma once

#include "network/lan/socket.h"
#include "network/peer_id.h"

namespace korvalin {

class LanLobbyLeaves {
public:
    static constexpr u32 max_leaves = 8;
    static constexpr f32 resend_interval = 0.5f;
    // Most of the host's silence bound: a leave that gets through in it ends the membership
    // within the bound, however long the link was down.
    static constexpr f32 leave_grace = 15.0f;
    // Datagrams read per leave and update at most.
    static constexpr u32 max_datagrams_per_update = 16;

    LanLobbyLeaves() = default;
    LanLobbyLeaves(const LanLobbyLeaves&) = delete;
    LanLobbyLeaves& operator=(const LanLobbyLeaves&) = delete;

    // Sends own's leave to the host from the socket, which the table takes (it is left closed).
    void leave(Socket& socket, SocketAddress host, PeerId own);
    void update(f32 dt);
    // Ends the leaves from the local port: a new lobby is to bind it (a fixed lobby port is
    // shared on purpose, and what its host sends there is the new lobby's).
    void release_port(u32 port);
    // Leaves under way.
    u32 size() const;

private:
    struct Leave {
        Socket socket;
        SocketAddress host;
        PeerId own = 0;
        f32 time_left = 0;
        f32 resend = 0;
    };
    void send_leave(Leave& leave);
    void send_leave(Leave& leave, SocketAddress to);

    Leave leaves_[max_leaves];
};

} // namespace korvalin
