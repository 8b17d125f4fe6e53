// One Steam peer in a process of its own, for the two-process tests over the hub program:
//   steam_peer_driver OTHER_ID
// (the game-server verbs are in join_server_verbs.h)
// with KORVALIN_STEAM_HUB and KORVALIN_STEAM_USER naming the hub program and the user played. It
// sends twenty reliable messages to the other user through a Steam client's connection and waits
// for the other's twenty, in order, from an endpoint that proved itself; then it keeps serving the
// connection for a moment (the other may still need acknowledgements) and exits 0. It exits 1
// after 20 seconds, 2 on bad arguments, 3 when the services do not start.
#include "foundation/memory/memory_globals.h"
#include "foundation/threads/thread_allocator.h"
#include "network/bit_stream.h"
#include "network/connection.h"
#include "network/peer_auth_session.h"
#include "platform/steamworks/steam_api.h"
#include "steam/steam_client.h"
#include "tests/support/job_pool.h"
#include "tests/support/steam_peer_driver/join_server_verbs.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr u8 user_message = 7;
constexpr int message_count = 20;

struct Received {
    Connection* connection;
    std::vector<std::string> messages;
};

void deliver(void* context, PeerId peer, u32, const u8* bytes, u32 size, float) {
    Received* received;
    std::memcpy(&received, context, sizeof received);
    BitStream reader;
    reader.init(const_cast<u8*>(bytes), size);
    while (reader.bytes_left() > 0 && !reader.overflowed()) {
        u8 type = reader.read_u8();
        if (type >= 250) {
            received->connection->handle_control_message(peer, type, reader);
        } else if (type == user_message) {
            u16 length = reader.read_u16();
            std::string text(length, '\0');
            reader.read_bytes(text.data(), length);
            if (reader.overflowed())
                break;
            received->messages.push_back(text);
        } else {
            break;
        }
    }
}

std::string message(u64 from, int index) {
    char text[64];
    std::snprintf(text, sizeof text, "from %" PRIx64 " #%d", from, index);
    return text;
}

int run(u64 other) {
    if (!steamworks::api_init()) {
        std::fprintf(stderr, "steam_peer_driver: the services did not start\n");
        return 3;
    }
    int result = 1;
    {
        test::JobPool pool{1};
        SteamClient client;
        u64 own = client.peer_id();
        Connection connection(client.steam_transport(), pool.jobs, 65536, 65536, false);
        Received received{&connection, {}};
        ReceiveCallback callback;
        callback.function = deliver;
        Received* self = &received;
        std::memcpy(callback.context, &self, sizeof self);

        client.update(0); // the transport takes its interface
        // The other process may not have reached the hub yet; what is sent to a user who is not
        // there is lost (as a lobby would, wait until the peer is reachable).
        Clock::time_point start = Clock::now(), last = start, done_at{};
        steamworks::SteamNetworkingApi* net = client.steam_transport().networking();
        bool reachable = false;
        while (!reachable && Clock::now() - start < std::chrono::seconds(20)) {
            u8 zero = 0;
            steamworks::P2PSessionState state;
            net->send_p2p_packet(other, &zero, 1, steamworks::p2p_unreliable, 4);
            reachable = net->p2p_session_state(other, state) && state.session_error == 0;
            if (!reachable)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (int i = 0; i < message_count; ++i) {
            std::string text = message(own, i);
            std::vector<u8> bytes = {user_message, u8(text.size() >> 8), u8(text.size())};
            bytes.insert(bytes.end(), text.begin(), text.end());
            connection.send_reliable(other, bytes.data(), u32(bytes.size()));
        }
        bool done = false;
        while (reachable && Clock::now() - start < std::chrono::seconds(20)) {
            Clock::time_point now = Clock::now();
            f32 dt = std::chrono::duration<f32>(now - last).count();
            last = now;
            client.update(dt);
            connection.receive(callback);
            connection.update(dt);
            connection.transmit();
            if (!done && received.messages.size() >= message_count) {
                done = true;
                done_at = now;
            }
            if (done && now - done_at > std::chrono::milliseconds(1500))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::vector<std::string> expected;
        for (int i = 0; i < message_count; ++i)
            expected.push_back(message(other, i));
        Endpoint* endpoint = connection.find(other);
        bool proved = endpoint && endpoint->auth && endpoint->auth->state() == auth_authenticated;
        if (received.messages == expected && proved && !connection.is_broken(other))
            result = 0;
        else
            std::fprintf(stderr, "steam_peer_driver %" PRIx64 ": %zu of %d messages, %s\n", own,
                         received.messages.size(), message_count,
                         proved ? "proved" : "not proved");
    }
    steamworks::api_shutdown();
    return result;
}

} // namespace
} // namespace korvalin

int main(int argc, char** argv) {
    korvalin::memory_startup();
    korvalin::create_thread_allocator();
    int result = korvalin::run_join_server_verb(argc, argv);
    if (result < 0) {
        char* end = nullptr;
        unsigned long long other = argc == 2 ? std::strtoull(argv[1], &end, 16) : 0;
        if (argc == 2 && *end == '\0' && other != 0) {
            result = korvalin::run(other);
        } else {
            std::fprintf(stderr, "usage: steam_peer_driver OTHER_ID | game_server PASSWORD | "
                                 "join_server QUERY_PORT PASSWORD\n");
            result = 2;
        }
    }
    korvalin::destroy_thread_allocator();
    korvalin::memory_shutdown();
    return result;
}
