// Connection: turns the unreliable datagrams of a NetworkTransport into per-peer streams of
// reliable messages, delivered exactly once and in order, and unreliable bytes that ride in the
// same datagrams. One Endpoint per peer (endpoint.h) shakes hands, numbers, acknowledges and
// resends its datagrams, holds back those that came early, measures ping and loss and keeps to a
// rate (qos_controller.h).
//
// The connection does not parse what it delivers: its own control messages (types 250 to 255)
// travel inside the delivered sections, and the user's parser hands every type byte of 250 or
// more back to handle_control_message. A PacketWriter adds the user's unreliable bytes to each
// datagram as it is written.
//
// Ownership: the connection is its own allocator ("connection" over the one given); endpoints,
// their buffers and the QoS controller come from it. The transport, the dispatcher and the packet
// writer are the caller's and must outlive the connection. Threads: everything runs on the main
// thread; transmit runs the job "network_transmit", one endpoint per task, on the dispatcher's
// pool and waits for it. A task touches its own endpoint alone: its rate buckets, counters and
// rings; the QoS controller is only called on the main thread, never while the job runs. What
// tasks share is the transport: its sends go under the connection's own lock, unless the
// transport says that its sends may run side by side (NetworkTransport::sends_concurrently), so
// the endpoints of one connection, and different connections, never wait for each other beyond
// that. The receive callback may call
// handle_control_message, send_reliable and mark_broken, never destroy an endpoint. Failure: an
// endpoint's trouble makes it broken (is_broken), never an error; operations on a peer without
// endpoint return neutral values (0, false, -1, 3 or 4) and change nothing.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/job_decl.h"
#include "foundation/threads/mutex.h"
#include "network/connection_settings.h"
#include "network/endpoint.h"
#include "network/receive_callback.h"

namespace korvalin {

class BitStream;
class JobDispatcher;
class NetworkTransport;
class QosController;

// Writes the user's unreliable bytes into each datagram during a transmit pass (the game
// session implements it). begin and has_data run once per pass of an endpoint, write twice per
// datagram, end_packet once per datagram after its second write. Called from transmit tasks, one
// per endpoint at a time.
class PacketWriter {
public:
    virtual ~PacketWriter() = default;
    // Temporary memory lives until the pass ends; the handle is handed back to the other calls.
    virtual void* begin(Allocator& temporary, PeerId peer) = 0;
    virtual bool has_data(void* handle, PeerId peer) = 0;
    // At most most bytes at destination, for the datagram numbered packet; returns the bytes
    // written.
    virtual u32 write(PeerId peer, void* handle, u32 packet, u8* destination, u32 most) = 0;
    virtual void end_packet(PeerId peer) = 0;
};

// What send_reliable refuses, and message_status and packet_status report.
constexpr u32 message_queued = 0;
constexpr u32 message_sent = 1;
constexpr u32 message_acknowledged = 2;
constexpr u32 message_unknown = 3; // no endpoint, or broken
constexpr u32 message_too_old = 4;

class Connection : public ProxyAllocator {
public:
    struct PeerOfEndpoint {
        bool found;
        PeerId peer;
    };

    Connection(NetworkTransport& transport, JobDispatcher& dispatcher, u32 reliable_buffer_size,
               u32 receive_buffer_size, bool explicit_connections,
               Allocator& backing = default_allocator());
    // Frees every endpoint without calling the transport.
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Queues a reliable message and returns its id (from 1); 0 when the peer has no endpoint and
    // none can be made, when the endpoint is broken, or when the message is longer than a
    // datagram's reliable section can carry (nothing is queued then). A full queue breaks the
    // endpoint and still returns the id the message would have had.
    virtual u32 send_reliable(PeerId peer, const u8* bytes, u32 size);
    virtual u32 packet_status(PeerId peer, u32 packet);
    virtual u32 message_status(PeerId peer, u32 id);
    // Whether the peer acknowledged the message, however long ago (message_status tells of the
    // last packet_window messages sent only); false for a broken endpoint.
    virtual bool is_acknowledged(PeerId peer, u32 id);
    virtual void update(f32 dt);
    virtual void receive(ReceiveCallback& callback);
    virtual void transmit();
    // Sends every queued reliable message of every connected endpoint at once (at shutdown),
    // without the rate limit; an endpoint's flush stops when its resend store is full.
    virtual void flush_reliable();
    // reader stands after the type byte, in a section the callback was given from peer.
    virtual void handle_control_message(PeerId peer, u8 type, BitStream& reader);
    virtual i32 endpoint_id(PeerId peer);
    virtual PeerOfEndpoint peer_of_endpoint(i32 serial);
    virtual void ensure_endpoint(PeerId peer);
    virtual void peers(Array<PeerId>& out);
    // Adds an endpoint even when the peer has one (lookups find the first).
    virtual Endpoint* create_endpoint(PeerId peer);
    virtual void destroy_endpoint(PeerId peer);
    virtual bool is_used(PeerId peer);
    virtual bool is_broken(PeerId peer);
    virtual void mark_broken(PeerId peer);
    virtual void set_packet_writer(PacketWriter* writer);
    // Marks the endpoints of the peers in the set used; unless connections are explicit, the
    // others linger and go once their reliable data is out, or after their linger time.
    virtual void update_usage(const PeerIdSet& in_use);
    virtual f32 ping(PeerId peer);
    virtual f32 packet_loss(PeerId peer);
    virtual f32 reliable_buffer_fill(PeerId peer);
    virtual u32 reliable_send_buffer_left(PeerId peer);
    virtual bool has_endpoint(PeerId peer);
    // kbit/s. Replaces the controller; every endpoint gets its buckets at once.
    virtual void enable_qos(f32 min_rate, f32 initial_rate, f32 total_rate);
    virtual ConnectionSettings default_settings();
    // The defaults for a peer without endpoint.
    virtual ConnectionSettings endpoint_settings(PeerId peer);
    virtual void set_default_settings(const ConnectionSettings& settings);
    virtual void set_endpoint_settings(PeerId peer, const ConnectionSettings& settings);

    // The first endpoint of the peer, or null; for tests and the fuzz target.
    Endpoint* find(PeerId peer);
    const Array<Endpoint*>& endpoints() const { return endpoints_; }
    QosController* qos() { return qos_; }

    // One endpoint's work, run by the transmit job's tasks.
    void transmit_endpoint(Endpoint& endpoint);

private:
    Endpoint* make_endpoint(PeerId peer, const char* reason);
    Endpoint* find_or_make(PeerId peer, const char* reason);
    void free_endpoint(Endpoint* endpoint);
    void remove_endpoint(u32 index);
    void receive_datagram(Endpoint& endpoint, const u8* data, u32 size, ReceiveCallback& callback);
    bool receive_data(Endpoint& endpoint, const u8* data, u32 size, ReceiveCallback& callback);
    void give_buckets(Endpoint& endpoint, f32 bytes_per_second);

    NetworkTransport* transport_;
    JobDispatcher* dispatcher_;
    Array<Endpoint*> endpoints_;
    ConnectionSettings default_settings_;
    QosController* qos_ = nullptr;
    u32 reliable_buffer_size_;
    u32 receive_buffer_size_;
    PacketWriter* packet_writer_ = nullptr;
    JobDecl transmit_job_;
    // Serialises the transport's sends from transmit tasks, for a transport that needs it.
    Mutex send_lock_;
    bool explicit_connections_;
};

} // namespace korvalin
