// Feeds arbitrary datagrams over the loopback network to a LAN lobby in each role and to a
// refreshing lobby browser. Byte 0 picks the role: a host with one member, a member of a host
// (both played by plain sockets here), a side still joining, or the browser. The rest is a run of
// chunks {u8 control, u8 length, bytes}: the bytes go as one datagram from the member, the host or
// a stranger (control % 3), then the object under test updates once with dt (control >> 2) / 20.
// Afterwards the lobby's member list holds at most 74 members, none twice.
#include "foundation/memory/memory_globals.h"
#include "foundation/stopwatch.h"
#include "foundation/threads/job_dispatcher.h"
#include "foundation/threads/thread_allocator.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_jobs.h"
#include "network/connection.h"
#include "network/lan/lan_lobby.h"
#include "network/lan/lan_lobby_browser.h"
#include "network/lan/lan_transport.h"
#include "network/lan/lan_wire.h"

#include <vector>

using namespace korvalin;

namespace {

const u32 loopback = 0x7F000001;

struct FuzzTicks final : TickSource {
    u64 ticks() override { return 0; }
    u64 ticks_per_second() override { return 1000; }
} fuzz_ticks;

struct Peer {
    Peer() {
        socket.open(Socket::datagram);
        socket.set_blocking(false);
        socket.bind({0, 0});
    }
    SocketAddress address() const { return {loopback, socket.local_address().port}; }
    void drain() {
        u8 buffer[1200];
        SocketAddress from;
        while (socket.receive_from(buffer, sizeof buffer, from) > 0) {
        }
    }
    Socket socket;
};

void put_u64(std::vector<u8>& out, u64 value) {
    for (u32 i = 0; i < 8; ++i)
        out.push_back(u8(value >> (56 - 8 * i)));
}

void put_u16(std::vector<u8>& out, u32 value) {
    out.push_back(u8(value >> 8));
    out.push_back(u8(value));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    create_thread_allocator();
    set_tick_source(&fuzz_ticks);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    JobDispatcher& jobs = fuzz_jobs();
    static Peer member, host, stranger;
    if (size < 1)
        return 0;

    u32 role = data[0] % 4;
    LanTransport transport(0, default_allocator());
    Connection connection(transport, jobs, 4096, 4096, false);
    LanLobby lobby(default_allocator(), connection, transport, 0x30);
    LanLobbyBrowser browser(default_allocator());
    SocketAddress target;
    if (role == 0) {
        lobby.create(0, 1 + data[0] / 4 % 8);
        target = {loopback, lobby.port()};
        std::vector<u8> join = {lan_join_request};
        put_u64(join, 0x21);
        put_u16(join, 4000);
        member.socket.send_to(join.data(), u32(join.size()), target);
        lobby.update(0.05f);
    } else if (role == 3) {
        browser.set_broadcast_address(loopback);
        browser.refresh(1); // nobody listens there: the answers come from the chunks
        target = {loopback, browser.port()};
    } else {
        lobby.join(0, host.address());
        target = {loopback, lobby.port()};
        if (role == 1) {
            u8 accept[2] = {lan_join_answer, 1};
            host.socket.send_to(accept, 2, target);
            std::vector<u8> list = {lan_member_list};
            put_u16(list, 3);
            for (PeerId peer : {PeerId(0x10), PeerId(0x21), PeerId(0x30)}) {
                const Peer& at = peer == 0x10 ? host : member;
                put_u64(list, peer);
                list.push_back(u8(loopback >> 24));
                list.push_back(0);
                list.push_back(0);
                list.push_back(1);
                put_u16(list, at.address().port);
                put_u16(list, 4000 + u32(peer));
            }
            put_u64(list, 0x10);
            host.socket.send_to(list.data(), u32(list.size()), target);
            lobby.update(0.05f);
            lobby.update(0.05f);
        }
    }

    size_t at = 1;
    while (at + 2 <= size) {
        u8 control = data[at];
        u32 length = data[at + 1];
        at += 2;
        if (length > size - at)
            length = u32(size - at);
        Peer* from[3] = {&member, &host, &stranger};
        from[control % 3]->socket.send_to(data + at, length, target);
        at += length;
        f32 dt = f32(control >> 2) / 20;
        if (role == 3)
            browser.update(dt);
        else
            lobby.update(dt);
    }

    check(lobby.num_members() <= LanLobby::max_members_limit);
    for (u32 i = 0; i < lobby.num_members(); ++i)
        for (u32 j = i + 1; j < lobby.num_members(); ++j)
            check(lobby.member(i).peer != lobby.member(j).peer);
    member.drain();
    host.drain();
    stranger.drain();
    return 0;
}
