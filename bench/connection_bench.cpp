// Reliable messages of 100, 500 and 1000 bytes between two endpoints on 127.0.0.1, with a seeded
// share of the datagrams (0, 5 or 20 %) dropped on receive, against ENet's reliable channel at
// the same 1200-byte MTU. The drop is our transport's on one side and ENet's intercept hook on
// the other. One iteration moves 2000 messages while at most 64 KB of payload is sent but not yet
// delivered; both stacks are polled in turn on one thread as fast as they go (the connection's
// transmit interval is 0; its other settings are the defaults). The connection frames each
// message as a session would (a type byte and a u16 length); that framing counts as wire bytes.
//
// Counters: messages per second, datagrams per iteration (both directions), wire bytes (UDP
// payload, both directions) per payload byte, and the 99th percentile of the latency from the
// send call to the delivery. The ratio is ENet's time per iteration over the connection's.
//
// Then one connection's transmit pass to 32 peers on one thread and on four (the caller and three
// workers): each peer's pass sends 16 full datagrams of a packet writer's bytes through the LAN
// transport to a loopback port nobody reads. The ratio is the one thread's time over the four's:
// how far the endpoints' tasks run side by side.
#include "bench/bench_ratios.h"
#include "network/bit_stream.h"
#include "network/connection.h"
#include "network/lan/lan_transport.h"
#include "tests/support/job_pool.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <enet/enet.h>
#include <map>
#include <random>
#include <vector>

namespace korvalin {
namespace {

const bool ratios = bench::add_ratio_rules({{"BM_enet_", "BM_connection_"}});

constexpr u32 messages_per_iteration = 2000;
constexpr u32 window_bytes = 64 * 1024;
constexpr u32 loopback = 0x7F000001;
constexpr double give_up_seconds = 60;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What one iteration measured, and the latencies of every message.
struct Transfer {
    std::vector<double> sent_at;
    std::vector<double> latencies;
    u32 delivered = 0;
    u64 datagrams = 0;
    u64 wire_bytes = 0;
    bool in_order = true;

    void receive(u32 sequence, double now) {
        in_order = in_order && sequence == delivered;
        latencies.push_back(now - sent_at[sequence]);
        ++delivered;
    }
};

void report(benchmark::State& state, const std::vector<double>& seconds,
            std::vector<double>& latencies, u64 datagrams, u64 wire_bytes, u32 size) {
    double total = 0;
    for (double s : seconds)
        total += s;
    double messages = double(messages_per_iteration) * double(seconds.size());
    state.counters["msgs/s"] = messages / total;
    state.counters["datagrams"] = double(datagrams) / double(seconds.size());
    state.counters["wire/payload"] = double(wire_bytes) / (messages * size);
    std::sort(latencies.begin(), latencies.end());
    state.counters["p99_ms"] =
        latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100] * 1000;
}

// Our LAN transport with a seeded drop on receive, counting what it sends.
class LossyTransport final : public NetworkTransport {
public:
    LossyTransport(LanTransport& inner, double loss, u32 seed)
        : inner_(inner), loss_(loss), random_(seed) {}
    bool has_peer(PeerId peer) override { return inner_.has_peer(peer); }
    bool send(PeerId peer, const u8* bytes, u32 size) override {
        ++datagrams;
        wire_bytes += size;
        return inner_.send(peer, bytes, size);
    }
    bool receive(const u8*& bytes, u32& size, PeerId& sender) override {
        while (inner_.receive(bytes, size, sender))
            if (unit_(random_) >= loss_)
                return true;
        return false;
    }
    u64 datagrams = 0;
    u64 wire_bytes = 0;

private:
    LanTransport& inner_;
    double loss_;
    std::mt19937 random_;
    std::uniform_real_distribution<double> unit_{0.0, 1.0};
};

struct Delivery {
    Connection* connection;
    Transfer* transfer;
    Clock::time_point start;
};

// Parses a delivered section as a session would: control messages go back to the connection,
// type 7 is one benchmark message {u16 length, u32 sequence, filler}.
void deliver(void* context, PeerId sender, u32, const u8* bytes, u32 size, float) {
    Delivery* delivery;
    std::memcpy(&delivery, context, sizeof delivery);
    BitStream reader;
    reader.init(const_cast<u8*>(bytes), size);
    while (reader.bytes_left() > 0 && !reader.overflowed()) {
        u8 type = reader.read_u8();
        if (type >= 250) {
            delivery->connection->handle_control_message(sender, type, reader);
            continue;
        }
        u16 length = reader.read_u16();
        u32 sequence;
        reader.read_bytes(&sequence, 4);
        reader.skip(length - 4);
        if (!reader.overflowed())
            delivery->transfer->receive(sequence, seconds_since(delivery->start));
    }
}

void BM_connection_reliable(benchmark::State& state) {
    u32 size = u32(state.range(0));
    double loss = double(state.range(1)) / 100;
    constexpr PeerId sender_id = 1, receiver_id = 2;
    std::vector<double> seconds, latencies;
    u64 datagrams = 0, wire_bytes = 0;
    u32 seed = 1;
    for (auto _ : state) {
        test::JobPool pool{0};
        LanTransport sender_lan(0, default_allocator()), receiver_lan(0, default_allocator());
        sender_lan.set_peer_address(receiver_id, {loopback, receiver_lan.port()});
        receiver_lan.set_peer_address(sender_id, {loopback, sender_lan.port()});
        LossyTransport sender_transport(sender_lan, loss, seed++);
        LossyTransport receiver_transport(receiver_lan, loss, seed++);
        Connection sender(sender_transport, pool.jobs, 1 << 20, 1 << 20, false);
        Connection receiver(receiver_transport, pool.jobs, 1 << 20, 1 << 20, false);
        ConnectionSettings settings;
        settings.transmit_interval = 0;
        sender.set_default_settings(settings);
        receiver.set_default_settings(settings);

        Transfer transfer;
        transfer.sent_at.resize(messages_per_iteration);
        Clock::time_point start = Clock::now();
        Delivery to_receiver{&receiver, &transfer, start}, to_sender{&sender, &transfer, start};
        ReceiveCallback receiver_callback, sender_callback;
        receiver_callback.function = sender_callback.function = deliver;
        Delivery* pointer = &to_receiver;
        std::memcpy(receiver_callback.context, &pointer, sizeof pointer);
        pointer = &to_sender;
        std::memcpy(sender_callback.context, &pointer, sizeof pointer);

        std::vector<u8> message(3 + size, 0xA5);
        message[0] = 7;
        message[1] = u8(size >> 8);
        message[2] = u8(size);
        u32 queued = 0;
        double last = 0;
        while (transfer.delivered < messages_per_iteration) {
            while (queued < messages_per_iteration &&
                   (queued - transfer.delivered) * size < window_bytes) {
                std::memcpy(message.data() + 3, &queued, 4);
                transfer.sent_at[queued] = seconds_since(start);
                if (sender.send_reliable(receiver_id, message.data(), u32(message.size())) == 0)
                    break;
                ++queued;
            }
            double now = seconds_since(start);
            f32 dt = f32(now - last);
            last = now;
            receiver.receive(receiver_callback);
            sender.receive(sender_callback);
            sender.update(dt);
            receiver.update(dt);
            sender.transmit();
            receiver.transmit();
            if (sender.is_broken(receiver_id) || receiver.is_broken(sender_id)) {
                state.SkipWithError("an endpoint broke");
                return;
            }
            if (now > give_up_seconds) {
                state.SkipWithError("the transfer took more than a minute");
                return;
            }
        }
        double elapsed = seconds_since(start);
        state.SetIterationTime(elapsed);
        if (!transfer.in_order) {
            state.SkipWithError("messages arrived out of order");
            return;
        }
        seconds.push_back(elapsed);
        latencies.insert(latencies.end(), transfer.latencies.begin(), transfer.latencies.end());
        datagrams += sender_transport.datagrams + receiver_transport.datagrams;
        wire_bytes += sender_transport.wire_bytes + receiver_transport.wire_bytes;
    }
    report(state, seconds, latencies, datagrams, wire_bytes, size);
}

// ENet's intercept hook has no context of its own: each host's drop is found by its address.
std::map<ENetHost*, std::pair<std::mt19937, double>> enet_drops;

int enet_drop(ENetHost* host, ENetEvent*) {
    auto& [random, loss] = enet_drops[host];
    return std::uniform_real_distribution<double>(0.0, 1.0)(random) < loss ? 1 : 0;
}

ENetHost* enet_loopback_host() {
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = 0;
    ENetHost* host = enet_host_create(&address, 1, 1, 0, 0);
    if (host)
        host->mtu = 1200;
    return host;
}

void BM_enet_reliable(benchmark::State& state) {
    static bool initialised = enet_initialize() == 0;
    if (!initialised) {
        state.SkipWithError("enet_initialize failed");
        return;
    }
    u32 size = u32(state.range(0));
    double loss = double(state.range(1)) / 100;
    std::vector<double> seconds, latencies;
    u64 datagrams = 0, wire_bytes = 0;
    u32 seed = 1;
    for (auto _ : state) {
        ENetHost* server = enet_loopback_host();
        ENetHost* client = enet_loopback_host();
        if (!server || !client) {
            state.SkipWithError("no ENet host");
            return;
        }
        enet_drops[client] = {std::mt19937(seed++), loss};
        enet_drops[server] = {std::mt19937(seed++), loss};
        client->intercept = enet_drop;
        server->intercept = enet_drop;
        ENetAddress server_address;
        enet_socket_get_address(server->socket, &server_address);
        enet_address_set_host_ip(&server_address, "127.0.0.1");
        ENetPeer* peer = enet_host_connect(client, &server_address, 1, 0);
        ENetEvent event;
        bool connected = false;
        Clock::time_point connecting = Clock::now();
        while (!connected && seconds_since(connecting) < give_up_seconds) {
            enet_host_service(server, &event, 0);
            if (enet_host_service(client, &event, 0) > 0 && event.type == ENET_EVENT_TYPE_CONNECT)
                connected = true;
        }
        // The counts start with the transfer, as the connection's do after its handshake.
        client->totalSentPackets = server->totalSentPackets = 0;
        client->totalSentData = server->totalSentData = 0;

        Transfer transfer;
        transfer.sent_at.resize(messages_per_iteration);
        std::vector<u8> message(size, 0xA5);
        u32 queued = 0;
        Clock::time_point start = Clock::now();
        while (connected && transfer.delivered < messages_per_iteration) {
            while (queued < messages_per_iteration &&
                   (queued - transfer.delivered) * size < window_bytes) {
                std::memcpy(message.data(), &queued, 4);
                transfer.sent_at[queued] = seconds_since(start);
                enet_peer_send(peer, 0,
                               enet_packet_create(message.data(), size,
                                                  ENET_PACKET_FLAG_RELIABLE));
                ++queued;
            }
            enet_host_service(client, &event, 0);
            while (enet_host_service(server, &event, 0) > 0) {
                if (event.type != ENET_EVENT_TYPE_RECEIVE)
                    continue;
                u32 sequence;
                std::memcpy(&sequence, event.packet->data, 4);
                transfer.receive(sequence, seconds_since(start));
                enet_packet_destroy(event.packet);
            }
            if (seconds_since(start) > give_up_seconds)
                break;
        }
        double elapsed = seconds_since(start);
        u64 sent_packets = u64(client->totalSentPackets) + server->totalSentPackets;
        u64 sent_bytes = u64(client->totalSentData) + server->totalSentData;
        enet_host_destroy(client);
        enet_host_destroy(server);
        enet_drops.clear();
        if (!connected || transfer.delivered < messages_per_iteration) {
            state.SkipWithError(connected ? "the transfer took more than a minute"
                                          : "no connection within a minute");
            return;
        }
        if (!transfer.in_order) {
            state.SkipWithError("messages arrived out of order");
            return;
        }
        state.SetIterationTime(elapsed);
        seconds.push_back(elapsed);
        latencies.insert(latencies.end(), transfer.latencies.begin(), transfer.latencies.end());
        datagrams += sent_packets;
        wire_bytes += sent_bytes;
    }
    report(state, seconds, latencies, datagrams, wire_bytes, size);
}

void transfer_arguments(benchmark::internal::Benchmark* benchmark) {
    for (int size : {100, 500, 1000})
        for (int loss : {0, 5, 20})
            benchmark->Args({size, loss});
    benchmark->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_connection_reliable)->Apply(transfer_arguments);
BENCHMARK(BM_enet_reliable)->Apply(transfer_arguments);

constexpr u32 transmit_peers = 32;
constexpr u32 datagrams_per_pass = 16;
constexpr PeerId first_transmit_peer = 100;

// Fills every datagram with bytes until the peer's pass has had its datagrams' worth; one record
// per peer, each touched by the task of that peer alone.
class FillingWriter final : public PacketWriter {
public:
    void* begin(Allocator&, PeerId peer) override {
        Pass& pass = passes_[peer - first_transmit_peer];
        pass.bytes_left = datagrams_per_pass * (max_datagram_size - data_header_size);
        return &pass;
    }
    bool has_data(void* handle, PeerId) override {
        return static_cast<Pass*>(handle)->bytes_left > 0;
    }
    u32 write(PeerId, void* handle, u32 packet, u8* destination, u32 most) override {
        Pass& pass = *static_cast<Pass*>(handle);
        u32 n = most < pass.bytes_left ? most : pass.bytes_left;
        std::memset(destination, u8(packet), n);
        pass.bytes_left -= n;
        return n;
    }
    void end_packet(PeerId) override {}

private:
    struct alignas(64) Pass {
        u32 bytes_left = 0;
    };
    Pass passes_[transmit_peers];
};

void run_transmit(benchmark::State& state, u32 workers) {
    test::JobPool pool{workers};
    LanTransport sink(0, default_allocator()), transport(0, default_allocator());
    Connection connection(transport, pool.jobs, 1 << 16, 1 << 16, true);
    ConnectionSettings settings;
    settings.transmit_interval = 0;
    connection.set_default_settings(settings);
    FillingWriter writer;
    connection.set_packet_writer(&writer);
    for (u32 i = 0; i < transmit_peers; ++i) {
        PeerId peer = first_transmit_peer + i;
        transport.set_peer_address(peer, {loopback, sink.port()});
        // As if the peer had answered the handshake: its id is all data datagrams need.
        connection.create_endpoint(peer)->peer_id_byte = 2;
    }
    for (auto _ : state) {
        connection.transmit();
        for (PeerId peer = first_transmit_peer; peer < first_transmit_peer + transmit_peers; ++peer)
            if (connection.is_broken(peer)) {
                state.SkipWithError("an endpoint broke");
                return;
            }
    }
    state.SetItemsProcessed(state.iterations() * transmit_peers * datagrams_per_pass);
}

void BM_transmit_one_thread(benchmark::State& state) {
    run_transmit(state, 0);
}

void BM_transmit_four_threads(benchmark::State& state) {
    run_transmit(state, 3);
}

BENCHMARK(BM_transmit_one_thread)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_transmit_four_threads)->Unit(benchmark::kMicrosecond)->UseRealTime();

const bool transmit_ratios =
    bench::add_ratio_rules({{"BM_transmit_one_thread", "BM_transmit_four_threads"}});

} // namespace
} // namespace korvalin
