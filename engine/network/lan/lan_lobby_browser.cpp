/*
 * Runs one timed search at a time: refresh empties the list, arms the timer and broadcasts a
 * one-byte query, and update collects the replies one datagram per call. An answer appends an
 * entry that holds the sender's address, and a chunk goes to the entry with that same address, so
 * a chunk read ahead of its sender's answer is dropped. Each stored chunk is answered with the
 * hash of what the entry holds by then.
 */
#include "network/lan/lan_lobby_browser.h"

#include "network/bit_stream.h"
#include "network/lan/lan_wire.h"

namespace korvalin {

LanLobbyBrowser::LanLobbyBrowser(Allocator& backing)
    : allocator_("lan_lobby_browser", backing), lobbies_(allocator_) {
    socket_.open(Socket::datagram);
    socket_.set_broadcast(true);
    socket_.set_blocking(false);
}

void LanLobbyBrowser::refresh(u32 port) {
    if (refreshing_)
        return;
    lobbies_.clear();
    refreshing_ = true;
    timer_ = refresh_seconds;
    u8 query = lan_lobby_query;
    socket_.send_to(&query, 1, {broadcast_address_, port});
}

void LanLobbyBrowser::update(f32 dt) {
    if (!refreshing_)
        return;
    timer_ -= dt;
    // Negated so that a NaN timer ends the search as well; timer_ <= 0 would be false for it.
    if (!(timer_ > 0)) {
        refreshing_ = false;
        return;
    }
    SocketAddress from;
    int size = socket_.receive_from(buffer_, sizeof buffer_, from);
    if (size < 1)
        return;
    BitStream body;
    body.init(buffer_, u32(size));
    u8 type = body.read_u8();
    if (type == lan_lobby_answer) {
        if (lobbies_.size() >= max_lobbies || !lobbies_.resize(lobbies_.size() + 1)) {
            ++drops_;
            return;
        }
        lobbies_[lobbies_.size() - 1].address = from;
        return;
    }
    if (type == lan_lobby_data_chunk) {
        for (LanLobbyInfo& lobby : lobbies_) {
            if (lobby.address != from)
                continue;
            if (!lobby.data.store_chunk(body)) {
                ++drops_;
                return;
            }
            u8 answer[lan_hash_answer_size];
            write_hash_answer(answer, lan_lobby_data_hash, 0, lobby.data.hash());
            socket_.send_to(answer, sizeof answer, from);
            return;
        }
    }
    ++drops_;
}

} // namespace korvalin
