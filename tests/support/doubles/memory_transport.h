// MemoryTransportPair: two NetworkTransports joined in memory, for tests of everything that runs
// over a transport. Each end knows the other end's peer id only.
//
// Each direction has its own seeded generator and its own impairments: a datagram may be dropped,
// duplicated, held back past later ones, or delayed, with the probabilities and delays the test
// sets; the same seed gives the same fate to the same traffic. Time is a fake clock the test
// advances: a datagram is received once the clock reaches its arrival time (at once when it has
// no delay). The authentication channel (send_auth_message, receive_auth_message) is carried in
// order and unimpaired, as a reliable channel.
//
// Both ends live as long as the pair. One thread at a time; sends may come from transmit tasks
// under the caller's lock. Datagrams over max_datagram_size are refused (send gives false).
#pragma once

#include "network/network_transport.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace korvalin::test {

struct LinkImpairment {
    double drop = 0;      // probability a datagram is lost
    double duplicate = 0; // probability it arrives twice
    double reorder = 0;   // probability it is held back by reorder_delay
    double reorder_delay = 0.05;
    double delay_min = 0; // seconds, uniform in [delay_min, delay_max]
    double delay_max = 0;
};

// What became of the datagrams sent in one direction.
struct LinkCounts {
    uint32_t sent = 0;
    uint32_t dropped = 0;
    uint32_t duplicated = 0;
    uint32_t reordered = 0;
    uint32_t delivered = 0; // handed out by receive
};

class MemoryTransportPair {
public:
    MemoryTransportPair(PeerId a, PeerId b, uint32_t seed_a_to_b, uint32_t seed_b_to_a);
    ~MemoryTransportPair();

    NetworkTransport& a();
    NetworkTransport& b();
    // The impairments of what the end with this id sends.
    void set_impairment(PeerId sender, const LinkImpairment& impairment);
    const LinkCounts& counts(PeerId sender) const;
    void advance(double seconds);
    double now() const { return now_; }

private:
    class End;
    struct Datagram {
        double arrival;
        uint64_t order; // ties broken by sending order
        std::vector<uint8_t> bytes;
    };
    struct Link {
        LinkImpairment impairment;
        LinkCounts counts;
        std::mt19937 random;
        std::vector<Datagram> in_flight;
        std::deque<std::vector<uint8_t>> auth;
    };
    Link& link_from(PeerId sender);
    bool send(Link& link, const u8* bytes, u32 size);
    bool receive(Link& link, std::vector<uint8_t>& held);

    double now_ = 0;
    uint64_t next_order_ = 0;
    Link links_[2];
    std::unique_ptr<End> ends_[2];
};

} // namespace korvalin::test
