// Network: the single entry point of the multiplayer layer. A script attaches a backend (a LAN
// client, a Steam client or game server); over the backend's transport the Network makes the
// Connection, and on request a GameSession over that. Each frame the receive step updates the
// backend, receives and dispatches every datagram (through the session when there is one), updates
// the lobbies and keeps the endpoints of the peers still in use; the transmit step sends.
//
// Ownership: built by the application after the sound system and destroyed right after the game
// object. The Network owns the Connection and the GameSession (both from the default allocator)
// and the registered lobbies (from its "network" allocator); the backend is the script function's
// that made it, which destroys it after shutdown_backend. The destructor frees only the lobby list:
// what the script did not shut down stays allocated. The config and the dispatcher are the
// caller's and outlive the attachment.
//
// Script callbacks run inside the receive step (remote calls, session events, what the
// synchronizer's spawns run) and inside steps a caller brackets with begin_callbacks and
// end_callbacks (a voice update, a session operation that raises events). What a callback asks to
// destroy may be in use by the step below it: a session, a lobby or the backend shut down while
// such a step runs reads as gone at once (game_session, lobbies, backend, transport and connection
// answer as without it) and is destroyed when the outermost step ends.
//
// Threads: main thread only; the transmit and object update jobs run on the dispatcher's pool
// while the main thread waits. Failure: operations that need a backend, Connection or session do
// nothing without one; attaching a second backend is refused, also while a shut-down one waits.
#pragma once

#include "foundation/config/binary_config.h"
#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "network/receive_callback.h"

namespace korvalin {

class Connection;
class GameSession;
class JobDispatcher;
class NetworkBackend;
class NetworkConfig;
class NetworkLobby;
class NetworkTransport;
struct EventReceiver;

// Frees a backend once the Network has let go of it; context is the caller's.
struct BackendRelease {
    void (*function)(NetworkBackend* backend, void* context) = nullptr;
    void* context = nullptr;
};

class Network {
public:
    // The settings are not read.
    explicit Network(BinaryConfigValue settings);
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Stores the backend, the config, the backend's transport and the dispatcher, makes the
    // Connection with the config's buffer sizes and the explicit-connections flag, and ends with
    // the backend's configure(settings, server). False (logged) and nothing changed when a backend
    // is attached already, or without a config or transport.
    bool init_backend(NetworkBackend* backend, JobDispatcher& dispatcher,
                      const NetworkConfig* config, BinaryConfigValue settings, bool server);
    // Destroys the lobbies, the session and the Connection (which first flushes its reliable
    // queues), forgets the backend and then hands it to release. Inside callbacks all of it waits
    // for the outermost step to end.
    void shutdown_backend(BackendRelease release = {});
    // Null without a backend. Returns the session there is, if any.
    GameSession* create_game_session();
    // Inside callbacks the session stops reading and raising events at once and is destroyed when
    // the outermost step ends.
    void shutdown_game_session();

    // 0 without a backend.
    PeerId peer_id();
    PeerId invalid_peer_id();
    // Reaches only a Connection made by a later init_backend; there is no way back.
    void set_explicit_connections() { explicit_connections_ = true; }
    bool fatal_error();
    // The lobby must come from allocator(): the Network destroys what is still registered when the
    // backend shuts down. Removing keeps the order of the others; an unknown lobby is left alone.
    void add_lobby(NetworkLobby* lobby);
    void remove_lobby(NetworkLobby* lobby);
    // Removes the lobby and destroys it, at once or, inside callbacks, when they end.
    void destroy_lobby(NetworkLobby* lobby);

    // A step that runs script callbacks; they nest, and the outermost end destroys what waits.
    void begin_callbacks() { ++callback_depth_; }
    void end_callbacks();
    bool in_callbacks() const { return callback_depth_ > 0; }

    void update_receive(f32 dt, const RpcReceiver& rpc, const EventReceiver& events);
    void update_transmit();
    void update(f32 dt, const RpcReceiver& rpc, const EventReceiver& events);

    // The ReceiveCallback function while no session exists (context: the Network): remote calls
    // go to the receiver of the current receive, control messages to the Connection; any other
    // type ends the section.
    static void receive_message(void* context, PeerId sender, u32 sequence, const u8* bytes,
                                u32 size, float delay);

    Allocator& allocator() { return allocator_; }
    NetworkBackend* backend() { return detaching_ ? nullptr : backend_; }
    NetworkTransport* transport() { return detaching_ ? nullptr : transport_; }
    Connection* connection() { return detaching_ ? nullptr : connection_; }
    GameSession* game_session() { return game_session_; }
    // Counts the sessions made, so a handle of an ended session is never taken for the next one
    // made at the same address.
    u32 game_session_serial() const { return game_session_serial_; }
    const NetworkConfig* config() { return config_; }
    const PodArray<NetworkLobby*>& lobbies() const { return lobbies_; }

private:
    void update_endpoint_usage();
    void destroy_backend_objects();

    const NetworkConfig* config_ = nullptr;
    ProxyAllocator allocator_;
    NetworkBackend* backend_ = nullptr;
    NetworkTransport* transport_ = nullptr;
    Connection* connection_ = nullptr;
    GameSession* game_session_ = nullptr;
    u32 game_session_serial_ = 0;
    JobDispatcher* dispatcher_ = nullptr;
    PodArray<NetworkLobby*> lobbies_;
    bool explicit_connections_ = false;
    // The script's receiver, kept for the length of one receive only.
    RpcReceiver rpc_;
    u32 callback_depth_ = 0;
    // What waits for the outermost callback step to end.
    PodArray<GameSession*> retired_sessions_;
    PodArray<NetworkLobby*> retired_lobbies_;
    bool detaching_ = false;
    BackendRelease release_;
};

} // namespace korvalin
