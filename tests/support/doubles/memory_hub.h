// MemoryHub: any number of NetworkTransports joined in memory, each peer reaching every other one,
// for tests of sessions with more than two peers. Datagrams arrive in order, unimpaired, at the
// receiver's next receive. Header-only; one thread at a time; the hub outlives its ends.
#pragma once

#include "network/network_transport.h"

#include <deque>
#include <map>
#include <memory>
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

private:
    std::map<PeerId, std::unique_ptr<End>> ends_;
};

} // namespace korvalin::test
