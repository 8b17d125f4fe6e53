// MemoryHub: any number of NetworkTransports joined in memory, each peer reaching every other one,
// for tests of sessions with more than two peers. Datagrams arrive in order at the receiver's next
// receive; unimpaired unless the test sets a share of them to be lost, on every link or on one
// link one way (a seeded generator, so the same traffic meets the same fate). Header-only; one
// thread at a time; the hub outlives its ends.
#pragma once

#include "network/network_transport.h"

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace korvalin::test {

class MemoryHub {
public:
    class End final : public NetworkTransport {
    public:
        End(MemoryHub& hub, PeerId own) : hub_(hub), own_(own) {}

        bool has_peer(PeerId peer) override { return peer != own_ && hub_.ends_.count(peer); }
        bool send(PeerId peer, const u8* bytes, u32 size) override {
            if (size > max_datagram_size || !has_peer(peer))
                return false;
            // A lost datagram leaves as a sent one does.
            double loss = hub_.loss_;
            auto link = hub_.link_loss_.find({own_, peer});
            if (link != hub_.link_loss_.end())
                loss = link->second;
            if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(hub_.random_) < loss)
                return true;
            hub_.ends_[peer]->inbox_.push_back({own_, std::vector<u8>(bytes, bytes + size)});
            return true;
        }
        bool receive(const u8*& bytes, u32& size, PeerId& sender) override {
            if (inbox_.empty())
                return false;
            held_ = std::move(inbox_.front());
            inbox_.pop_front();
            bytes = held_.second.data();
            size = u32(held_.second.size());
            sender = held_.first;
            return true;
        }

    private:
        friend class MemoryHub;
        MemoryHub& hub_;
        PeerId own_;
        std::deque<std::pair<PeerId, std::vector<u8>>> inbox_;
        std::pair<PeerId, std::vector<u8>> held_;
    };

    NetworkTransport& add(PeerId peer) {
        auto& end = ends_[peer];
        if (!end)
            end = std::make_unique<End>(*this, peer);
        return *end;
    }
    // The share of every later datagram, each way, that is lost.
    void set_loss(double share, u32 seed) {
        loss_ = share;
        random_.seed(seed);
    }
    // The share of every later datagram from one peer to another that is lost, in place of the
    // share set_loss gives every link (1 cuts the link that way); the same generator decides.
    void set_link_loss(PeerId from, PeerId to, double share) { link_loss_[{from, to}] = share; }

private:
    std::map<PeerId, std::unique_ptr<End>> ends_;
    double loss_ = 0;
    std::map<std::pair<PeerId, PeerId>, double> link_loss_;
    std::mt19937 random_;
};

} // namespace korvalin::test
