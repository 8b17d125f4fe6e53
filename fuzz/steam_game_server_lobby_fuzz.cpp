// Feeds a join object's packet filter what its server and a stranger send, in each of its states.
// A game server runs over the in-process hub so that the join object's ping learns its id; the
// input's first byte puts the object in joining, joined or failed; then a run of chunks {u8 op,
// u8 length, bytes}: a datagram from the server or from a stranger, an update, or a rules request.
// Whatever arrives, the filter reads nothing past the datagram, takes every datagram from the
// server while joining or failed and every join-protocol one from anyone, keeps only whole ids of a
// member list, and its texts stay terminated.
#include "foundation/threads/thread_allocator.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_jobs.h"
#include "network/connection.h"
#include "platform/steamworks/steam_game_server_api.h"
#include "platform/steamworks/steam_hub.h"
#include "steam/steam_game_server_lobby.h"
#include "steam/steam_p2p_transport.h"

#include <cstring>
#include <vector>

using namespace korvalin;

namespace {

namespace jp = join_protocol;

constexpr u64 host_user = 0x0110000100000010;
constexpr u64 own_user = 0x0110000100000001;
constexpr u64 stranger = 0x0110000100000002;
constexpr u16 query_port = 27016;

steamworks::SteamHubContext* host_context;
steamworks::SteamHubContext* own_context;
SteamP2PTransport* transport;
Connection* connection;

void drain_host() {
    steamworks::hub_set_current_context(host_context);
    steamworks::SteamNetworkingApi* net = steamworks::steam_game_server_networking();
    u8 buffer[2048];
    u32 size;
    u64 remote;
    net->accept_p2p_session(own_user);
    for (int channel = 0; channel < 5; ++channel)
        while (net->read_p2p_packet(buffer, sizeof buffer, size, remote, channel)) {
        }
    steamworks::game_server_run_callbacks();
}

bool offer(SteamGameServerLobby& lobby, PeerId sender, const u8* bytes, size_t length) {
    // Exactly the datagram: a read past it is caught by the address sanitizer.
    std::vector<u8> datagram(bytes, bytes + length);
    return SteamGameServerLobby::filter_packet(sender, datagram.data(), u32(length), &lobby);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    create_thread_allocator();
    steamworks::hub_reset();
    steamworks::hub_add_user({host_user, "host"});
    steamworks::hub_add_user({own_user, "own"});
    steamworks::hub_add_user({stranger, "stranger"});
    host_context = steamworks::hub_create_context(host_user, 480);
    steamworks::hub_set_current_context(host_context);
    check(steamworks::api_init());
    check(steamworks::game_server_init(0, 8766, 27015, query_port,
                                       steamworks::server_mode_authentication_and_secure, "1"));
    steamworks::steam_game_server()->log_on_anonymous();
    steamworks::game_server_run_callbacks();
    own_context = steamworks::hub_create_context(own_user, 480);
    steamworks::hub_set_current_context(own_context);
    check(steamworks::api_init());
    transport = new SteamP2PTransport();
    transport->set_networking(steamworks::steam_networking());
    connection = new Connection(*transport, fuzz_jobs(), 4096, 4096, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size == 0)
        return 0;
    steamworks::hub_set_current_context(own_context);
    SteamGameServerLobby* lobby = SteamGameServerLobby::create(
        default_allocator(), *connection, *transport, 0x7F000001, query_port, nullptr);
    check(lobby != nullptr);
    for (u32 i = 0; i < 3 && lobby->server_id() == 0; ++i) {
        steamworks::run_callbacks();
        lobby->update(0.05f);
    }
    const PeerId server = lobby->server_id();
    check(server != 0);

    u8 answer[jp::accepted_size];
    switch (data[0] % 3) {
    case 1:
        offer(*lobby, server, answer, jp::write_accepted(answer, "d", "n", "v"));
        check(lobby->state() == SteamGameServerLobby::joined);
        break;
    case 2:
        offer(*lobby, server, answer, jp::write_header(answer, jp::request_server_full));
        check(lobby->state() == SteamGameServerLobby::failed);
        break;
    }

    size_t at = 1;
    while (at + 2 <= size) {
        u8 op = data[at];
        size_t length = data[at + 1];
        at += 2;
        if (length > size - at)
            length = size - at;
        const u8* bytes = data + at;
        at += length;
        SteamGameServerLobby::State before = lobby->state();
        bool protocol = jp::is_join_packet(bytes, u32(length));
        switch (op & 3) {
        case 0: {
            bool taken = offer(*lobby, server, bytes, length);
            check(taken || (before == SteamGameServerLobby::joined && !protocol));
            if (before == SteamGameServerLobby::joined &&
                jp::packet_kind(bytes, u32(length)) == jp::server_list)
                check(lobby->members().size() <= (length >= 7 ? (length - 7) / 8 : 0));
            break;
        }
        case 1:
            check(offer(*lobby, stranger, bytes, length) == protocol);
            check(lobby->state() == before);
            break;
        case 2:
            lobby->update(f32(op >> 2) / 8.0f);
            break;
        case 3:
            lobby->request_data();
            steamworks::run_callbacks();
            break;
        }
        check(std::strlen(lobby->game_description()) < jp::description_size);
        check(std::strlen(lobby->server_name()) < jp::server_name_size);
        check(std::strlen(lobby->server_version()) < jp::version_size);
    }
    delete_object(default_allocator(), lobby);
    check(transport->filter_count() == 0);
    drain_host();
    return 0;
}
