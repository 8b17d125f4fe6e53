// Feeds a game server's packet filter what peers send on channel 0, interleaved with its updates
// and session requests. Two servers run over the in-process hub, one open and one with a password
// (its key is derived once: that is what makes it slow). The input's first byte picks the server;
// then a run of chunks {u8 op, u8 length, bytes}: a datagram from one of four peers, an update, or
// a session request. Whatever arrives, the filter reads nothing past the datagram, the server
// keeps at most its max_players members and 64 events, no input proves the password, and every
// packet it sends is one of its answers at its size. Each input ends by dropping the members, so
// the next starts from empty servers.
#include "foundation/threads/thread_allocator.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_jobs.h"
#include "network/connection.h"
#include "platform/steamworks/steam_hub.h"
#include "steam/steam_game_server.h"

#include <cstring>
#include <vector>

using namespace korvalin;

namespace {

namespace jp = join_protocol;

constexpr u64 host_users[2] = {0x0110000100000010, 0x0110000100000011};
constexpr u64 peers[4] = {0x0110000100000001, 0x0110000100000002, 0x0110000100000003,
                          0x0110000100000004};
constexpr i32 max_players = 3;

struct Host {
    steamworks::SteamHubContext* context = nullptr;
    SteamGameServer* server = nullptr;
    Connection* connection = nullptr;
};

Host hosts[2];
steamworks::SteamHubContext* peer_contexts[4];

void start(Host& host, u64 user, const char* password, i32 query_port) {
    host.context = steamworks::hub_create_context(user, 480);
    steamworks::hub_set_current_context(host.context);
    check(steamworks::api_init());
    SteamGameServerSettings settings;
    settings.max_players = max_players;
    settings.query_port = query_port;
    std::strcpy(settings.password, password);
    host.server = new SteamGameServer(default_allocator(), settings);
    host.connection = new Connection(*host.server->transport(), fuzz_jobs(), 4096, 4096, false);
    host.server->start(*host.connection);
    for (u32 i = 0; i < 4 && host.server->state() != SteamGameServer::connected; ++i)
        host.server->update(0.05f);
    check(host.server->state() == SteamGameServer::connected);
}

// What a peer read from the server: only answers of the protocol, each at its size.
void check_answers(steamworks::SteamHubContext* context, PeerId server) {
    steamworks::hub_set_current_context(context);
    steamworks::run_callbacks();
    steamworks::SteamNetworkingApi* net = steamworks::steam_networking();
    net->accept_p2p_session(server);
    u8 buffer[2048];
    u32 size;
    u64 remote;
    while (net->read_p2p_packet(buffer, sizeof buffer, size, remote, 0)) {
        switch (jp::packet_kind(buffer, size)) {
        case jp::request_join_accepted:
            check(size == jp::accepted_size);
            break;
        case jp::request_server_full:
            check(size == jp::header_size);
            break;
        case jp::server_list: {
            u32 count = u32(buffer[5]) << 8 | buffer[6];
            check(count <= u32(max_players) && size == jp::list_size(count));
            break;
        }
        case jp::join_challenge:
            check(size == jp::challenge_size);
            break;
        default:
            check(false);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    create_thread_allocator();
    steamworks::hub_reset();
    for (u64 user : host_users)
        steamworks::hub_add_user({user, "host"});
    for (u32 i = 0; i < 4; ++i) {
        steamworks::hub_add_user({peers[i], "peer"});
        peer_contexts[i] = steamworks::hub_create_context(peers[i], 480);
        steamworks::hub_set_current_context(peer_contexts[i]);
        check(steamworks::api_init());
    }
    start(hosts[0], host_users[0], "", 27016);
    start(hosts[1], host_users[1], "swordfish", 27017);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size == 0)
        return 0;
    Host& host = hosts[data[0] & 1];
    SteamGameServer& server = *host.server;
    steamworks::hub_set_current_context(host.context);
    PeerId server_id = server.peer_id();
    size_t at = 1;
    while (at + 2 <= size) {
        u8 op = data[at];
        size_t length = data[at + 1];
        at += 2;
        if (length > size - at)
            length = size - at;
        PeerId sender = peers[op >> 6];
        steamworks::hub_set_current_context(host.context);
        switch (op & 3) {
        case 0:
        case 1: {
            // Exactly the datagram: a read past it is caught by the address sanitizer.
            std::vector<u8> datagram(data + at, data + at + length);
            SteamGameServer::filter_packet(sender, datagram.data(), u32(length), &server);
            break;
        }
        case 2:
            server.update(f32(op & 0x3C) / 64.0f);
            break;
        case 3: {
            // A peer opens a session with the server (a 1202 request on its next update).
            steamworks::hub_set_current_context(peer_contexts[op >> 6]);
            const u8 byte = 0;
            steamworks::steam_networking()->send_p2p_packet(server_id, &byte, 1,
                                                            steamworks::p2p_reliable, 1);
            break;
        }
        }
        at += length;
        Array<PeerId> members(default_allocator());
        server.members(members);
        check(members.size() <= u32(max_players));
        if (&host == &hosts[1])
            check(members.size() == 0);
    }
    steamworks::hub_set_current_context(host.context);
    server.update(0.05f);
    for (steamworks::SteamHubContext* context : peer_contexts)
        check_answers(context, server_id);
    steamworks::hub_set_current_context(host.context);
    Array<PeerId> members(default_allocator());
    server.members(members);
    for (PeerId member : members)
        server.remove_member(member);
    GameServerEvent event;
    u32 events = 0;
    while (server.pop_event(event))
        ++events;
    check(events <= SteamGameServer::max_events);
    server.update(0.05f);
    for (steamworks::SteamHubContext* context : peer_contexts)
        check_answers(context, server_id);
    return 0;
}
