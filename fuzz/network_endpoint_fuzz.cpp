// Feeds an endpoint past its handshake arbitrary datagrams and control messages. The input is a
// run of chunks {u8 kind, u8 length, bytes}: a data datagram with a header near the window and
// sections from the bytes, a raw datagram, a control message handed in as the
// session's parser would (its first byte the type), or a step of time with a transmit pass and a
// reliable message queued. Delivered sections are parsed the same way, so control messages inside
// them come back into the connection while it delivers. After every chunk the endpoint's heap
// stays within its window, its rings are consistent and its packet tables are indexed in range.
#include "foundation/memory/memory_globals.h"
#include "foundation/threads/job_dispatcher.h"
#include "foundation/threads/thread_allocator.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_jobs.h"
#include "network/bit_stream.h"
#include "network/connection.h"

#include <cstring>
#include <deque>
#include <vector>

using namespace korvalin;

namespace {

constexpr PeerId peer = 0x5EED;

// One peer; what the connection sends is dropped, what the input brings is received.
struct FuzzTransport final : NetworkTransport {
    bool has_peer(PeerId id) override { return id == peer; }
    bool send(PeerId, const u8*, u32 size) override { return size <= max_datagram_size; }
    bool receive(const u8*& bytes, u32& size, PeerId& sender) override {
        if (inbound.empty())
            return false;
        current = std::move(inbound.front());
        inbound.pop_front();
        bytes = current.data();
        size = u32(current.size());
        sender = peer;
        return true;
    }
    std::deque<std::vector<u8>> inbound;
    std::vector<u8> current;
};

Connection* fuzz_connection;
const u8 filler[255 * 5] = {};

void parse_section(void*, PeerId from, u32, const u8* bytes, u32 size, float) {
    BitStream reader;
    reader.init(const_cast<u8*>(bytes), size);
    while (reader.bytes_left() > 0 && !reader.overflowed()) {
        u8 type = reader.read_u8();
        if (type < 250)
            return;
        fuzz_connection->handle_control_message(from, type, reader);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    create_thread_allocator();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    JobDispatcher& jobs = fuzz_jobs();

    FuzzTransport transport;
    Connection connection(transport, jobs, 4096, 4096, false);
    fuzz_connection = &connection;
    ReceiveCallback callback;
    callback.function = parse_section;
    transport.inbound.push_back({0, 77});
    connection.receive(callback);
    Endpoint* endpoint = connection.find(peer);
    check(endpoint && endpoint->peer_id_byte == 77);

    size_t at = 0;
    while (at + 2 <= size && !endpoint->broken) {
        u8 kind = data[at];
        u32 length = data[at + 1];
        at += 2;
        if (length > size - at)
            length = u32(size - at);
        const u8* bytes = data + at;
        at += length;
        switch (kind % 4) {
        case 0: {
            // A well-formed header near the window (packet from 8 behind to 247 ahead, an
            // acknowledgement of what was sent), so that the sections are reached.
            if (length < 3)
                break;
            u32 body = length - 3;
            std::vector<u8> datagram(data_header_size, 0);
            datagram[0] = endpoint->own_id;
            BitStream header;
            header.init(datagram.data() + 1, data_header_size - 1);
            header.write_bits(0, 1);
            header.write_bits((endpoint->next_expected + bytes[0] - 8) % 16384, 14);
            header.write_bits((endpoint->highest_ack + bytes[1] %
                               (endpoint->packets_sent - endpoint->highest_ack + 1)) % 16384, 14);
            header.write_bits(bytes[2] % (body + 1), 11);
            header.write_bits(0, 16);
            header.flush();
            datagram.insert(datagram.end(), bytes + 3, bytes + length);
            transport.inbound.push_back(std::move(datagram));
            connection.receive(callback);
            break;
        }
        case 1:
            transport.inbound.emplace_back(bytes, bytes + length);
            connection.receive(callback);
            break;
        case 2:
            if (length > 0) {
                BitStream reader;
                reader.init(const_cast<u8*>(bytes + 1), length - 1);
                connection.handle_control_message(peer, bytes[0], reader);
            }
            break;
        default:
            connection.update(f32(kind >> 2) * 0.01f);
            // Message lengths up to past what a reliable section takes.
            connection.send_reliable(peer, filler, length * 5);
            connection.transmit();
            break;
        }
        check(endpoint->verify());
    }
    connection.flush_reliable();
    check(endpoint->verify());
    return 0;
}
