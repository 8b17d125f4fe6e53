/*
 * Drives the network frame and decides when its objects may be destroyed. update_receive lets the
 * backend work, reads datagrams through the session or, without one, straight from the Connection,
 * and then updates the lobbies and the set of peers in use; update_transmit sends by the same
 * choice. callback_depth_ ties the two halves together: while it is above 0, shutdowns only fill
 * the retired lists or set detaching_, and the end_callbacks that brings it back to 0 destroys
 * what they hold.
 */
#include "network/network.h"

#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "network/bit_stream.h"
#include "network/connection.h"
#include "network/game_session.h"
#include "network/network_backend.h"
#include "network/network_config.h"
#include "network/network_lobby.h"

#include <cstring>

namespace korvalin {

// The three lists allocate through allocator_, so it must stay declared before them in the class:
// members are built in declaration order.
Network::Network(BinaryConfigValue)
    : allocator_("network", default_allocator()), lobbies_(allocator_),
      retired_sessions_(allocator_), retired_lobbies_(allocator_) {}

Network::~Network() = default;

bool Network::init_backend(NetworkBackend* backend, JobDispatcher& dispatcher,
                           const NetworkConfig* config, BinaryConfigValue settings, bool server) {
    // Tests backend_ and not backend(), which already reads null while a backend that was shut
    // down waits for its destruction.
    if (backend_) {
        log_info("Network", detaching_ ? "The network backend shut down in this update is "
                                         "still in use: attach another after the update"
                                       : "A network backend is attached already: shut it "
                                         "down first");
        return false;
    }
    if (!backend || !config || !backend->transport()) {
        log_info("Network", "A network backend needs a transport and a network configuration");
        return false;
    }
    backend_ = backend;
    config_ = config;
    transport_ = backend->transport();
    dispatcher_ = &dispatcher;
    connection_ = make_object<Connection>(default_allocator(), *transport_, dispatcher,
                                          config->reliable_buffer_size, config->receive_buffer_size,
                                          explicit_connections_);
    backend->configure(settings, server);
    return true;
}

void Network::shutdown_backend(BackendRelease release) {
    // A repeated call while the first still waits changes nothing, so the release given first is
    // the one that runs.
    if (!backend_ || detaching_)
        return;
    release_ = release;
    if (in_callbacks()) {
        for (NetworkLobby* lobby : lobbies_)
            retired_lobbies_.push_back(lobby);
        lobbies_.clear();
        shutdown_game_session();
        // From here the accessors answer null, while the raw members stay set for the step that is
        // still running below.
        detaching_ = true;
        return;
    }
    destroy_backend_objects();
}

void Network::destroy_backend_objects() {
    // After a deferred shutdown this list holds only lobbies registered since then; the earlier
    // ones went through retired_lobbies_.
    for (NetworkLobby* lobby : lobbies_)
        delete_object(allocator_, lobby);
    lobbies_.clear();
    // The depth is 0 on both ways into this method, so the session is destroyed at once, before
    // the Connection it was made over.
    shutdown_game_session();
    if (connection_) {
        connection_->flush_reliable();
        delete_object(default_allocator(), connection_);
    }
    // The members are cleared and the release copied out before it is called. The function thus
    // meets a Network that is already detached, and an init_backend from inside it would not be
    // refused as a second backend.
    NetworkBackend* backend = backend_;
    backend_ = nullptr;
    transport_ = nullptr;
    connection_ = nullptr;
    config_ = nullptr;
    dispatcher_ = nullptr;
    detaching_ = false;
    BackendRelease release = release_;
    release_ = {};
    if (release.function)
        release.function(backend, release.context);
}

void Network::end_callbacks() {
    // With two steps nested, the inner end leaves the depth at 1 and returns. The outer one
    // reaches 0 before walking the lists, so a shutdown reached from the loops below destroys
    // directly instead of adding to a list being walked.
    if (--callback_depth_ > 0)
        return;
    // Sessions first: a session leaves the Connection it writes to.
    for (GameSession* session : retired_sessions_)
        destroy_game_session_object(session);
    retired_sessions_.clear();
    for (NetworkLobby* lobby : retired_lobbies_)
        delete_object(allocator_, lobby);
    retired_lobbies_.clear();
    // Comes last, because it destroys the Connection and hands the backend to its release.
    if (detaching_)
        destroy_backend_objects();
}

GameSession* Network::create_game_session() {
    // backend() is null while detaching, so a callback cannot make a new session over a Connection
    // that is about to go.
    if (!backend() || !connection_)
        return nullptr;
    if (!game_session_) {
        game_session_ =
            create_game_session_object(this, *connection_, *dispatcher_, *config_, peer_id());
        ++game_session_serial_;
    }
    return game_session_;
}

void Network::shutdown_game_session() {
    if (game_session_ && in_callbacks()) {
        game_session_->retire();
        retired_sessions_.push_back(game_session_);
    } else {
        destroy_game_session_object(game_session_);
    }
    game_session_ = nullptr;
}

PeerId Network::peer_id() {
    return backend() ? backend_->peer_id() : 0;
}

PeerId Network::invalid_peer_id() {
    return backend() ? backend_->invalid_peer_id() : 0;
}

bool Network::fatal_error() {
    return backend() && backend_->fatal_error();
}

void Network::add_lobby(NetworkLobby* lobby) {
    lobbies_.push_back(lobby);
}

void Network::remove_lobby(NetworkLobby* lobby) {
    for (u32 i = 0; i < lobbies_.size(); ++i) {
        if (lobbies_[i] == lobby) {
            lobbies_.erase(lobbies_.begin() + i);
            return;
        }
    }
}

void Network::destroy_lobby(NetworkLobby* lobby) {
    // A lobby left in lobbies_ as well as in the retired list would be destroyed twice.
    remove_lobby(lobby);
    if (in_callbacks())
        retired_lobbies_.push_back(lobby);
    else
        delete_object(allocator_, lobby);
}

void Network::update_receive(f32 dt, const RpcReceiver& rpc, const EventReceiver& events) {
    begin_callbacks();
    if (backend_)
        backend_->update(dt);
    if (game_session_) {
        game_session_->update_receive(dt, rpc, events);
    } else if (connection_) {
        rpc_ = rpc;
        connection_->update(dt);
        ReceiveCallback callback;
        callback.function = &Network::receive_message;
        Network* self = this;
        // The context holds the bytes of the pointer itself, and receive_message copies them out
        // the same way; the two must change together.
        std::memcpy(callback.context, &self, sizeof self);
        connection_->receive(callback);
        rpc_ = RpcReceiver{};
    }
    for (NetworkLobby* lobby : lobbies_)
        lobby->update(dt);
    // After a shutdown in this step the endpoints go with the Connection, so their use no longer
    // matters.
    if (!detaching_)
        update_endpoint_usage();
    end_callbacks();
}

// Collects the peers that the session, the backend and the lobbies name into one temporary set. A
// peer that none of them adds counts as out of use for the Connection.
void Network::update_endpoint_usage() {
    if (!connection_)
        return;
    ScopedTempAllocator temporary(thread_temp_pool());
    PeerIdSet in_use(temporary);
    if (game_session_)
        game_session_->collect_peers_in_use(in_use);
    if (backend_)
        backend_->add_peers_in_use(in_use);
    for (NetworkLobby* lobby : lobbies_)
        lobby->add_peers_in_use(in_use);
    connection_->update_usage(in_use);
}

void Network::update_transmit() {
    // True only when a caller's callback step is still open after a shutdown inside it; otherwise
    // end_callbacks has already detached everything.
    if (detaching_)
        return;
    if (game_session_)
        game_session_->update_transmit();
    else if (connection_)
        connection_->transmit();
}

void Network::update(f32 dt, const RpcReceiver& rpc, const EventReceiver& events) {
    update_receive(dt, rpc, events);
    update_transmit();
}

// Reads a run of messages, each starting on a byte boundary with its type byte, until the bytes
// end or a read goes past them.
void Network::receive_message(void* context, PeerId sender, u32, const u8* bytes, u32 size, float) {
    Network* self;
    std::memcpy(&self, context, sizeof self);
    BitStream reader;
    reader.init(const_cast<u8*>(bytes), size);
    while (reader.bytes_left() > 0 && !reader.overflowed()) {
        reader.align();
        u8 type = reader.read_u8();
        if (type == session_remote_call) {
            RpcReceiver rpc = self->rpc_;
            if (!rpc.function)
                return;
            const u8* at = bytes + reader.bytes_used();
            const u8* next = rpc.function(rpc.context, sender, at, reader.bytes_left());
            // The receiver returns where it stopped reading. Null, or a place outside the bytes it
            // was given, ends the section; at itself is accepted, and the loop still advances
            // because the type byte has been read.
            if (!next || next < at || next > bytes + size)
                return;
            reader.skip(u32(next - at));
        } else if (type >= 250 && self->connection_) {
            // The handler reads from the same reader, so the loop goes on wherever it stops.
            self->connection_->handle_control_message(sender, type, reader);
        } else {
            // Without a session the session's messages cannot be read: the rest goes unread.
            return;
        }
    }
}

} // namespace korvalin
