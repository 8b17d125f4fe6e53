/*
 * Moves datagrams between two ends over two one-way links: end i sends on links_[i] and receives
 * from links_[1 - i]. A send settles the datagram's fate at once from the link's generator and
 * stores what survives with an arrival time. A receive hands out what the clock has reached,
 * earliest first, so delayed traffic waits for advance. The auth queues use neither generator nor
 * clock.
 */
#include "tests/support/doubles/memory_transport.h"

#include <algorithm>

namespace korvalin::test {

// One end: sends on its own link, receives from the other end's.
class MemoryTransportPair::End final : public NetworkTransport {
public:
    End(MemoryTransportPair& pair, int index, PeerId own, PeerId far)
        : pair_(pair), index_(index), own_(own), far_(far) {}

    PeerId own() const { return own_; }

    bool has_peer(PeerId peer) override { return peer == far_; }
    bool send(PeerId peer, const u8* bytes, u32 size) override {
        return peer == far_ && pair_.send(pair_.links_[index_], bytes, size);
    }
    // The bytes move into held_, so the pointer given out lasts until this end's next successful
    // receive of either kind, as receive_auth_message uses the same buffer.
    bool receive(const u8*& bytes, u32& size, PeerId& sender) override {
        if (!pair_.receive(pair_.links_[1 - index_], held_))
            return false;
        bytes = held_.data();
        size = uint32_t(held_.size());
        sender = far_;
        return true;
    }
    bool send_auth_message(PeerId peer, const u8* bytes, u32 size) override {
        if (peer != far_)
            return false;
        pair_.links_[index_].auth.emplace_back(bytes, bytes + size);
        return true;
    }
    bool receive_auth_message(const u8*& bytes, u32& size, PeerId& sender) override {
        auto& queue = pair_.links_[1 - index_].auth;
        if (queue.empty())
            return false;
        held_ = std::move(queue.front());
        queue.pop_front();
        bytes = held_.data();
        size = uint32_t(held_.size());
        sender = far_;
        return true;
    }

private:
    MemoryTransportPair& pair_;
    int index_;
    PeerId own_;
    PeerId far_;
    std::vector<uint8_t> held_;
};

MemoryTransportPair::MemoryTransportPair(PeerId a, PeerId b, uint32_t seed_a_to_b,
                                         uint32_t seed_b_to_a) {
    links_[0].random.seed(seed_a_to_b);
    links_[1].random.seed(seed_b_to_a);
    ends_[0] = std::make_unique<End>(*this, 0, a, b);
    ends_[1] = std::make_unique<End>(*this, 1, b, a);
}

MemoryTransportPair::~MemoryTransportPair() = default;

NetworkTransport& MemoryTransportPair::a() {
    return *ends_[0];
}

NetworkTransport& MemoryTransportPair::b() {
    return *ends_[1];
}

MemoryTransportPair::Link& MemoryTransportPair::link_from(PeerId sender) {
    // Any id other than a's means b's link.
    return links_[sender == ends_[0]->own() ? 0 : 1];
}

void MemoryTransportPair::set_impairment(PeerId sender, const LinkImpairment& impairment) {
    link_from(sender).impairment = impairment;
}

const LinkCounts& MemoryTransportPair::counts(PeerId sender) const {
    return links_[sender == ends_[0]->own() ? 0 : 1].counts;
}

void MemoryTransportPair::advance(double seconds) {
    now_ += seconds;
}

bool MemoryTransportPair::send(Link& link, const u8* bytes, u32 size) {
    // Refused before anything is counted or drawn, so an oversized datagram leaves the fates of
    // later ones as they were.
    if (size > max_datagram_size)
        return false;
    ++link.counts.sent;
    // Every datagram draws the same numbers whatever its fate, so one impairment's setting never
    // shifts the fates the others give.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double drop = unit(link.random), duplicate = unit(link.random), reorder = unit(link.random);
    double delay = unit(link.random), second_delay = unit(link.random);
    const LinkImpairment& impairment = link.impairment;
    // Draws lie in [0, 1), so a probability of 0 never drops and 1 always does. The sender still
    // gets true, and a dropped datagram is not duplicated.
    if (drop < impairment.drop) {
        ++link.counts.dropped;
        return true;
    }
    // At now 2.0 with delays from 0.1 to 0.3, a draw of 0.5 arrives at 2.0 + 0.1 + 0.5 * 0.2 =
    // 2.2. A delay_max below delay_min counts as no spread.
    auto arrival = [&](double draw) {
        double spread = impairment.delay_max - impairment.delay_min;
        return now_ + impairment.delay_min + draw * std::max(spread, 0.0);
    };
    double first = arrival(delay);
    if (reorder < impairment.reorder) {
        ++link.counts.reordered;
        first += impairment.reorder_delay;
    }
    link.in_flight.push_back({first, next_order_++, std::vector<uint8_t>(bytes, bytes + size)});
    // The second copy has its own delay and no reorder hold, so it can arrive before the first.
    if (duplicate < impairment.duplicate) {
        ++link.counts.duplicated;
        link.in_flight.push_back(
            {arrival(second_delay), next_order_++, std::vector<uint8_t>(bytes, bytes + size)});
    }
    return true;
}

bool MemoryTransportPair::receive(Link& link, std::vector<uint8_t>& held) {
    auto due = link.in_flight.end();
    // Scans the whole list because delays leave it out of arrival order. Among datagrams due, the
    // earliest wins and a tie goes to the lower order, so undelayed traffic comes out as sent.
    for (auto at = link.in_flight.begin(); at != link.in_flight.end(); ++at) {
        if (at->arrival > now_)
            continue;
        if (due == link.in_flight.end() || at->arrival < due->arrival ||
            (at->arrival == due->arrival && at->order < due->order))
            due = at;
    }
    if (due == link.in_flight.end())
        return false;
    held = std::move(due->bytes);
    link.in_flight.erase(due);
    ++link.counts.delivered;
    return true;
}

} // namespace korvalin::test
