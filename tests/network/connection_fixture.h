// What the connection tests share: a receiver that records every delivered section and parses
// it as the session would (a type byte of 250 or more goes back to the connection; type 7 is a
// user message {u16 length, bytes}), hand-built datagrams, and a connection with a serial
// dispatcher over one end of an in-memory pair whose other end the test plays by hand.
#pragma once

#include "foundation/memory/memory_globals.h"
#include "network/bit_stream.h"
#include "network/connection.h"
#include "tests/network/byte_strings.h"
#include "tests/support/doubles/fake_tick_source.h"
#include "tests/support/doubles/memory_transport.h"
#include "tests/support/job_pool.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin::test {

constexpr u8 user_message = 7;

inline Bytes message_bytes(const std::string& text) {
    Bytes bytes(3 + text.size());
    bytes[0] = user_message;
    bytes[1] = u8(text.size() >> 8);
    bytes[2] = u8(text.size());
    std::copy(text.begin(), text.end(), bytes.begin() + 3);
    return bytes;
}

struct Section {
    PeerId peer;
    u32 packet;
    Bytes bytes;
};

// Records every delivered section and the user messages in them, in order.
struct Receiver {
    explicit Receiver(Connection& connection) : connection(connection) {
        Receiver* self = this;
        callback.function = &Receiver::deliver;
        std::memcpy(callback.context, &self, sizeof self);
    }

    static void deliver(void* context, PeerId peer, u32 packet, const u8* bytes, u32 size,
                        float delay) {
        Receiver* self;
        std::memcpy(&self, context, sizeof self);
        self->sections.push_back({peer, packet, Bytes(bytes, bytes + size)});
        BitStream reader;
        reader.init(const_cast<u8*>(bytes), size);
        while (reader.bytes_left() > 0 && !reader.overflowed()) {
            u8 type = reader.read_u8();
            if (type >= 250) {
                self->connection.handle_control_message(peer, type, reader);
            } else if (type == user_message) {
                u16 length = reader.read_u16();
                std::string text(length, '\0');
                reader.read_bytes(text.data(), length);
                if (reader.overflowed())
                    break;
                self->messages.push_back(text);
                self->delays.push_back(delay);
            } else {
                break;
            }
        }
    }

    std::vector<u32> packets() const {
        std::vector<u32> out;
        for (const Section& section : sections)
            out.push_back(section.packet);
        return out;
    }

    Connection& connection;
    ReceiveCallback callback;
    std::vector<Section> sections;
    std::vector<std::string> messages;
    std::vector<f32> delays; // of the section each message came in
};

// A data datagram as the peer would send it.
struct Data {
    u8 id;
    u32 packet;
    u32 ack = 0;
    Bytes reliable = {};
    Bytes control = {};
    u16 clock = 0;
    u32 reserved = 0;
};

inline Bytes datagram(const Data& d) {
    Bytes out(8);
    out[0] = d.id;
    BitStream header;
    header.init(out.data() + 1, 7);
    header.write_bits(d.reserved, 1);
    header.write_bits(d.packet % 16384, 14);
    header.write_bits(d.ack % 16384, 14);
    header.write_bits(u32(d.reliable.size()), 11);
    header.write_bits(d.clock, 16);
    header.flush();
    return out + d.reliable + d.control;
}

inline Bytes u16_bytes(u32 value) {
    return {u8(value >> 8), u8(value)};
}

// A pong as the peer would write it.
inline Bytes pong_bytes(u32 received_bytes, u32 received_packets, u16 old_number, u16 new_number) {
    u8 buffer[16];
    BitStream writer;
    writer.init(buffer, sizeof buffer);
    writer.write_u8(252);
    writer.write_varint(received_bytes, 32);
    writer.write_varint(received_packets, 32);
    writer.flush();
    writer.write_u16(old_number);
    writer.write_u16(new_number);
    return Bytes(buffer, buffer + writer.bytes_used());
}

// The connection under test on end b ("us"); the test plays the peer on end a.
struct ConnectionBench {
    static constexpr PeerId us = 0xB0B, peer = 0xA11CE;
    static constexpr u8 peer_id = 77;

    explicit ConnectionBench(u32 reliable_size = 8192, u32 receive_size = 8192,
                             bool explicit_connections = false)
        : pair(peer, us, 1, 2),
          connection(pair.b(), pool.jobs, reliable_size, receive_size, explicit_connections) {}

    void inject(const Bytes& bytes) {
        ASSERT_TRUE(pair.a().send(us, bytes.data(), u32(bytes.size())));
    }
    void receive() { connection.receive(receiver.callback); }
    // What the connection sent to the peer since the last call.
    std::vector<Bytes> sent() {
        std::vector<Bytes> out;
        const u8* bytes;
        u32 size;
        PeerId sender;
        while (pair.a().receive(bytes, size, sender))
            out.emplace_back(bytes, bytes + size);
        return out;
    }
    // The peer's connect request: our endpoint is made, learns the peer's id and replies.
    Endpoint& connect() {
        inject({0, peer_id});
        receive();
        Endpoint* endpoint = connection.find(peer);
        EXPECT_NE(endpoint, nullptr);
        sent();
        return *endpoint;
    }
    // Time passes on every clock: the connection's, the pair's and the stopwatches'.
    void step(f32 dt) {
        ticks.advance(dt);
        pair.advance(dt);
        connection.update(dt);
    }
    void pass(f32 dt = 0.05f) {
        step(dt);
        connection.transmit();
    }
    u8 our_id() { return connection.find(peer)->own_id; }

    FakeTickSource ticks;
    JobPool pool{0};
    MemoryTransportPair pair;
    Connection connection;
    Receiver receiver{connection};
};

// The control section of a data datagram we sent.
inline Bytes control_of(const Bytes& datagram) {
    BitStream header;
    header.init(const_cast<u8*>(datagram.data() + 1), 7);
    header.read_bits(29);
    u32 reliable = header.read_bits(11);
    return Bytes(datagram.begin() + 8 + reliable, datagram.end());
}

inline u32 reliable_length_of(const Bytes& datagram) {
    BitStream header;
    header.init(const_cast<u8*>(datagram.data() + 1), 7);
    header.read_bits(29);
    return header.read_bits(11);
}

} // namespace korvalin::test
