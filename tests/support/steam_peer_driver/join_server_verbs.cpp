/*
 * Plays one side of a two-process join test: a server that admits a member, or the client that
 * joins it. Each side starts the services, builds a Network in an inner block and hands run_frames
 * a function that updates the network, notes in waiting what is still missing and in checked what
 * the checks found, and returns whether it is done. verdict turns these texts into the exit code.
 * Once the frames have run, the backend is shut down first and the services last.
 */
#include "tests/support/steam_peer_driver/join_server_verbs.h"

#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "network/connection.h"
#include "network/endpoint.h"
#include "network/game_session.h"
#include "network/network.h"
#include "network/network_config.h"
#include "network/peer_auth_session.h"
#include "platform/steamworks/steam_api.h"
#include "steam/steam_client.h"
#include "steam/steam_game_server.h"
#include "steam/steam_game_server_lobby.h"
#include "tests/network/network_config_fixture.h"
#include "tests/support/job_pool.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr u32 loopback = 0x7F000001;
// The server's limit also covers the client's start, which comes after the server's.
constexpr auto client_time_limit = std::chrono::seconds(20);
constexpr auto server_time_limit = std::chrono::seconds(30);
// After both messages crossed, what the other side may still need: its acknowledgement.
constexpr auto linger = std::chrono::milliseconds(1000);
// The server puts these two texts in its settings, and the client compares what it was told with
// the same constants.
constexpr const char* server_name = "Duel yard";
constexpr const char* server_version = "1.4";

// The buffers are all a Network reads of its configuration here.
const char* const config_text = R"(
reliable_buffer_size 65536
receive_buffer_size 65536
)";

// What a remote call without a session carries here: a u16 big-endian length and that many
// bytes of text.
std::vector<u8> message_bytes(const std::string& text) {
    // One byte for the message type, two for the length, then the text. A text of 300 bytes has
    // the length bytes 1 and 44 (256 + 44); text_of keeps the texts here under 64 bytes, so their
    // high byte is 0.
    std::vector<u8> bytes(3 + text.size());
    bytes[0] = u8(session_remote_call);
    bytes[1] = u8(text.size() >> 8);
    bytes[2] = u8(text.size());
    std::copy(text.begin(), text.end(), bytes.begin() + 3);
    return bytes;
}

struct Heard {
    std::vector<std::string> texts;
};

// Reads one message from just after its type byte and returns the position behind it, or null when
// the bytes end too early. The context holds a copy of a pointer to the Heard, not the Heard
// itself, hence the memcpy.
const u8* hear(void* context, PeerId, const u8* bytes, u32 left) {
    Heard* heard;
    std::memcpy(&heard, context, sizeof heard);
    // left < 2 has to come first: it keeps the length bytes from being read past the end, and left
    // - 2 from wrapping round. With 12 bytes left and a length of 10 the message just fits, and
    // the result is bytes + 12.
    if (left < 2 || left - 2 < u32(bytes[0] << 8 | bytes[1]))
        return nullptr;
    u32 length = u32(bytes[0] << 8 | bytes[1]);
    heard->texts.emplace_back(reinterpret_cast<const char*>(bytes + 2), length);
    return bytes + 2 + length;
}

// Stores the address of heard in the receiver's context, where hear picks it up, so heard must
// outlive every update that is given this receiver.
RpcReceiver receiver(Heard& heard) {
    RpcReceiver rpc;
    rpc.function = hear;
    Heard* self = &heard;
    std::memcpy(rpc.context, &self, sizeof self);
    return rpc;
}

// The id is in lower-case hex without leading zeros: text_of("welcome", 0xab) is "welcome ab".
// Both processes build their messages and their expectations with it, so a change of format must
// reach both.
std::string text_of(const char* what, PeerId id) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %" PRIx64, what, id);
    return text;
}

// The server's log, kept to find its record of a proof.
struct LogLines {
    // Held by sink and contains alike, so that a line logged from another thread cannot move the
    // vector while it is searched.
    std::mutex lock;
    std::vector<std::string> lines;
    static void sink(void* user, const char*, const char* message) {
        auto* self = static_cast<LogLines*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->lines.emplace_back(message);
    }
    // Matches whole lines only; a line with anything before or after the text does not count.
    bool contains(const std::string& line) {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string& kept : lines)
            if (kept == line)
                return true;
        return false;
    }
};

// The frame clock of a driver: the step since the last frame, and whether time is up.
struct Frames {
    Clock::duration limit;
    // last is declared after start and copies it, so the first step is close to zero.
    Clock::time_point start = Clock::now(), last = start;
    // The time is taken before the sleep, so the two milliseconds slept here are counted in the
    // next frame's step.
    f32 step() {
        Clock::time_point now = Clock::now();
        f32 dt = std::chrono::duration<f32>(now - last).count();
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return dt;
    }
    bool running() const { return Clock::now() - start < limit; }
};

// Runs the frames until done has held for the linger time; false when time ran out first.
template <typename Frame> bool run_frames(Clock::duration limit, Frame&& frame) {
    Frames frames{limit};
    Clock::time_point done_at{};
    bool done = false;
    while (frames.running()) {
        bool now_done = frame(frames.step());
        // Only the change from not done to done sets the time, so a frame that is no longer done
        // starts the linger again. Done at 3.0 s, not done at 3.5 and done again at 3.6 ends the
        // run just after 4.6.
        if (now_done && !done)
            done_at = Clock::now();
        done = now_done;
        if (done && Clock::now() - done_at > linger)
            return true;
    }
    // A run that became done less than the linger time before the limit ends here too, and counts
    // as out of time.
    return false;
}

// On 0 the caller owes a stop_services; on any other result everything started here has been
// stopped again, and the caller just returns the code.
int start_services(NetworkConfig*& config, const char* who) {
    if (!steamworks::api_init()) {
        std::fprintf(stderr, "steam_peer_driver %s: the services did not start\n", who);
        return 3;
    }
    config = test::load_network_config_bytes(data_writer::write_network_config(config_text),
                                             default_allocator());
    if (!config) {
        std::fprintf(stderr, "steam_peer_driver %s: no network configuration\n", who);
        steamworks::api_shutdown();
        return 4;
    }
    return 0;
}

// Undoes start_services in reverse, giving the configuration back to the allocator it was loaded
// with.
void stop_services(NetworkConfig* config) {
    unload_network_config(nullptr, config, default_allocator(), nullptr);
    steamworks::api_shutdown();
}

// What a side that can talk to its peer still waits for: its message queued, the other's heard,
// its own acknowledged; empty when nothing.
std::string still_waiting(Connection& connection, PeerId peer, u32 sent, const Heard& heard) {
    // sent is 0 until a message was accepted for sending, so there is no message to ask the status
    // of before this test has passed.
    if (!sent)
        return "its message to be queued";
    if (heard.texts.empty())
        return "the other's message";
    u32 status = connection.message_status(peer, sent);
    if (status != message_acknowledged)
        return "the acknowledgement of its message (status " + std::to_string(status) + ")";
    return "";
}

// The exit code of a driver whose frames ended (finished) or ran out of time, with what its checks
// found or what it waited for; anything but 0 is told on standard error.
int verdict(bool finished, const std::string& checked, const std::string& waiting,
            const std::string& who) {
    // Running out of time gives 1 even when checked is "ok": a server whose checks held but whose
    // member never left reports that it waited for the member to leave. Frames that finished with
    // any other text give 5.
    if (finished && checked == "ok")
        return 0;
    std::fprintf(stderr, "steam_peer_driver %s: %s%s\n", who.c_str(),
                 finished ? checked.c_str() : "out of time waiting for ",
                 finished ? "" : waiting.c_str());
    return finished ? 5 : 1;
}

// False while the connection has no endpoint for the peer. An endpoint without an auth session
// passes; one with a session passes only once it is authenticated.
bool proved(Connection& connection, PeerId peer) {
    Endpoint* endpoint = connection.find(peer);
    return endpoint && (!endpoint->auth || endpoint->auth->state() == auth_authenticated);
}

int run_game_server(const char* password) {
    NetworkConfig* config = nullptr;
    if (int failed = start_services(config, "game_server"))
        return failed;
    LogLines log;
    // Set before the server exists, so that its lines are kept from the start. log stands outside
    // the block below and so outlives the network and the server, which may still log while they
    // go.
    set_log_sink(&LogLines::sink, &log);
    int result;
    {
        // Declared before the network and therefore destroyed after it, as the backend is given
        // the pool's jobs.
        test::JobPool pool{1};
        Network network{BinaryConfigValue{}};
        SteamGameServerSettings settings{.max_players = 4};
        // snprintf cuts a text that is too long for its array and still ends it with a zero.
        std::snprintf(settings.password, sizeof settings.password, "%s", password);
        std::snprintf(settings.server_name, sizeof settings.server_name, "%s", server_name);
        std::snprintf(settings.server_version, sizeof settings.server_version, "%s",
                      server_version);
        auto* server =
            make_object<SteamGameServer>(network.allocator(), network.allocator(), settings);
        // The server came from the network's allocator, so on failure it is deleted here, while
        // the network still exists.
        if (!network.init_backend(server, pool.jobs, config, {}, true)) {
            delete_object(network.allocator(), server);
            stop_services(config);
            return 4;
        }
        server->start(*network.connection());
        Connection& connection = *network.connection();

        Heard heard;
        RpcReceiver rpc = receiver(heard);
        bool announced = false;
        PeerId member = 0;
        u32 sent = 0;
        std::string checked, waiting = "the policy answer";
        // Returning true means done, not passed. What must last from frame to frame lives outside
        // the function and is captured by reference.
        bool finished = run_frames(server_time_limit, [&](f32 dt) {
            // The script game runs the client callbacks each frame: tickets validate there.
            steamworks::run_callbacks();
            network.update(dt, rpc, EventReceiver{});
            // Printed once. The flush matters when standard output is a pipe, where the line would
            // otherwise stay in the buffer and whoever waits for it would not see it.
            if (!announced && server->state() == SteamGameServer::connected) {
                std::printf("ready\n");
                std::fflush(stdout);
                announced = true;
            }
            GameServerEvent event;
            // Empties the queue each frame but keeps only the peer of the first event: after
            // events from 7 and then 9, member is still 7.
            while (server->pop_event(event))
                member = member ? member : event.peer;
            Array<PeerId> members(default_allocator());
            server->members(members);
            // A filled checked means that the checks below have run, and they do not run again. A
            // failure is done at once; "ok" is done when the member list is empty.
            if (!checked.empty()) {
                // The client leaves once it has the goodbye: then the member is gone.
                waiting = "the member to leave";
                return checked != "ok" || members.empty();
            }
            if (!member) {
                waiting = announced ? "a member" : waiting;
                return false;
            }
            // A result of 0 leaves sent at 0, so a refused message is tried again in the next
            // frame.
            if (!sent) {
                std::vector<u8> bytes = message_bytes(text_of("welcome", member));
                sent = connection.send_reliable(member, bytes.data(), u32(bytes.size()));
            }
            waiting = still_waiting(connection, member, sent, heard);
            if (!waiting.empty())
                return false;
            // Both messages crossed, and the client stays until it hears the goodbye.
            std::vector<u8> goodbye = message_bytes(text_of("goodbye", member));
            // still_waiting has made sure that a text was heard, so front() is valid. The
            // comparison also fails on a second message. The goodbye stands last in this chain so
            // that it goes out only when the other checks have held.
            if (heard.texts != std::vector<std::string>{text_of("hello from", member)})
                checked = "the client's message was " + heard.texts.front();
            else if (members.size() != 1 || members[0] != member)
                checked = "the member list is not the one member";
            else if (std::strcmp(server->member_name(member), "Bo") != 0)
                checked = std::string("the member's name is ") + server->member_name(member);
            else if (!log.contains(text_of("Password verified from", member)))
                checked = "no proof of the password was verified";
            else if (!proved(connection, member))
                checked = "the member's ticket did not validate";
            else if (!connection.send_reliable(member, goodbye.data(), u32(goodbye.size())))
                checked = "the goodbye was refused";
            else
                checked = "ok";
            // "ok" is not the end yet: the following frames wait for the member to leave.
            return checked != "ok";
        });
        result = verdict(finished, checked, waiting, text_of("game_server, member", member));
        // The backend is shut down while the server object still exists, and the server is deleted
        // while the network that lends its allocator does.
        network.shutdown_backend();
        delete_object(network.allocator(), server);
    }
    // Takes the pointer to log out of the logger before log goes out of scope.
    set_log_sink(nullptr, nullptr);
    stop_services(config);
    return result;
}

int run_join_server(u16 query_port, const char* password) {
    NetworkConfig* config = nullptr;
    if (int failed = start_services(config, "join_server"))
        return failed;
    int result;
    {
        test::JobPool pool{1};
        Network network{BinaryConfigValue{}};
        // A local object that is destroyed before the network, being declared after it; once
        // init_backend has succeeded, shutdown_backend must therefore run before this block is
        // left.
        SteamClient client;
        if (!network.init_backend(&client, pool.jobs, config, {}, false)) {
            stop_services(config);
            return 4;
        }
        Connection& connection = *network.connection();
        PeerId own = client.peer_id();
        SteamGameServerLobby* lobby =
            SteamGameServerLobby::create(network.allocator(), connection, client.steam_transport(),
                                         loopback, query_port, password);
        if (!lobby) {
            network.shutdown_backend();
            stop_services(config);
            return 4;
        }
        // From here on the network destroys the join object, so it is not deleted in this
        // function.
        network.add_lobby(lobby);

        Heard heard;
        RpcReceiver rpc = receiver(heard);
        u32 sent = 0;
        std::string checked, waiting;
        bool finished = run_frames(client_time_limit, [&](f32 dt) {
            network.update(dt, rpc, EventReceiver{});
            if (lobby->state() == SteamGameServerLobby::failed) {
                checked = "the join failed with reason " + std::to_string(lobby->fail_reason());
                return true;
            }
            // server_id() tells the two stages apart: while it is 0 the ping has not been
            // answered.
            if (lobby->state() != SteamGameServerLobby::joined) {
                waiting = lobby->server_id() ? "the answer to its join" : "the ping's answer";
                return false;
            }
            PeerId server = lobby->server_id();
            if (!sent) {
                std::vector<u8> bytes = message_bytes(text_of("hello from", own));
                sent = connection.send_reliable(server, bytes.data(), u32(bytes.size()));
            }
            // The member list follows the accept answer.
            bool listed = false;
            for (PeerId member : lobby->members())
                listed = listed || member == own;
            // From here each test fills waiting only if the one before left it empty, so it names
            // the first thing missing.
            waiting = still_waiting(connection, server, sent, heard);
            if (waiting.empty() && !listed)
                waiting = "its own id in the member list";
            if (waiting.empty() && heard.texts.size() < 2)
                waiting = "the server's goodbye";
            if (!waiting.empty())
                return false;
            // Checked once, on the first frame with nothing missing; the result then stands while
            // the linger frames go on updating the network, which lets the goodbye's
            // acknowledgement go out.
            if (checked.empty()) {
                // At least two texts are present here, so front() and back() are valid; a third
                // one makes the comparison fail.
                if (heard.texts !=
                    std::vector<std::string>{text_of("welcome", own), text_of("goodbye", own)})
                    checked = "the server's messages were " + heard.texts.front() + ", " +
                              heard.texts.back();
                else if (lobby->members().size() != 1)
                    checked = "the member list is not this client alone";
                else if (std::strcmp(lobby->server_name(), server_name) != 0 ||
                         std::strcmp(lobby->server_version(), server_version) != 0)
                    checked = "the accept answer's texts differ";
                else
                    checked = "ok";
            }
            return true;
        });
        result = verdict(finished, checked, waiting, text_of("join_server", own));
        // Destroys the join object, which tells the server it leaves.
        network.shutdown_backend();
    }
    stop_services(config);
    return result;
}

} // namespace

// argc counts the program's name, so game_server with its password makes 3 and join_server with
// its two arguments 4.
int run_join_server_verb(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "game_server") == 0)
        return run_game_server(argv[2]);
    char* end = nullptr;
    unsigned long port = argc == 4 ? std::strtoul(argv[2], &end, 10) : 0;
    // end is set only when argc is 4, which is why that is tested before *end. "27016" passes;
    // "27016x" stops at the x, "70000" is over 65535 and an empty text gives 0, so these three
    // fall through to -1.
    if (argc == 4 && std::strcmp(argv[1], "join_server") == 0 && *end == '\0' && port != 0 &&
        port <= 0xFFFF)
        return run_join_server(u16(port), argv[3]);
    return -1;
}

} // namespace korvalin
