/*
 * Spends and refills byte tokens, and keeps each registered peer's send rate within an equal share
 * of a common total. bucket_allowance gives the limit that bucket_charge relies on but does not
 * check itself. add_peer and remove_peer change the number of shares, report_loss stores the
 * figure that the peer's next due update acts on, and rate reads the result.
 */
#include "network/qos_controller.h"

#include "network/network_transport.h"

#include <cmath>

namespace korvalin {

namespace {

// Tokens may run below zero after a charge that the secondary covers; they count as none.
u32 whole(f32 tokens) {
    // A float of -1 or below has no defined conversion to u32, hence the test; a fraction is cut
    // off, so 0.9 tokens count as 0.
    return tokens > 0 ? u32(tokens) : 0;
}

} // namespace

u32 bucket_allowance(const TokenBucket* primary, const TokenBucket* secondary) {
    if (!primary || !secondary)
        return max_datagram_size;
    u32 spare = whole(secondary->tokens);
    return whole(primary->tokens) + (spare > max_datagram_size ? spare - max_datagram_size : 0);
}

void bucket_charge(TokenBucket* primary, TokenBucket* secondary, u32 n) {
    if (!primary || !secondary)
        return;
    u32 have = whole(primary->tokens);
    if (have >= n) {
        primary->tokens -= f32(n);
        return;
    }
    // Only whole tokens leave the primary: with 100.5 tokens and n = 150 it keeps 0.5 and the
    // secondary pays 50, even if that takes it below zero.
    primary->tokens -= f32(have);
    secondary->tokens -= f32(n - have);
}

void bucket_refund(TokenBucket* bucket, u32 n) {
    if (bucket)
        bucket->tokens += f32(n);
}

void bucket_refill(TokenBucket& bucket, f32 dt) {
    bucket.tokens = std::fmin(bucket.tokens + dt * bucket.rate, bucket.capacity);
}

QosController::QosController(Allocator& allocator, f32 min_rate, f32 initial_rate,
                             f32 total_rate)
    : peers_(allocator), min_rate_(min_rate), initial_rate_(initial_rate),
      total_rate_(total_rate) {}

void QosController::add_peer(PeerId peer) {
    QosPeer* record = peers_.get_or_insert(peer);
    if (record)
        *record = {adjust_seconds, initial_rate_, false, 0};
    clamp_rates();
}

void QosController::remove_peer(PeerId peer) {
    peers_.erase(peer);
    // Fewer peers mean larger shares, but this does not raise rates to them; they climb in update.
    clamp_rates();
}

void QosController::report_loss(PeerId peer, bool valid, f32 loss) {
    if (QosPeer* record = peers_.get(peer)) {
        record->loss_valid = valid;
        record->loss = loss;
    }
}

f32 QosController::rate(PeerId peer) const {
    const QosPeer* record = peers_.get(peer);
    return record ? record->rate : initial_rate_;
}

void QosController::update(f32 dt) {
    u32 count = peers_.size();
    for (auto& entry : peers_) {
        QosPeer& peer = entry.value;
        peer.timer -= dt;
        if (peer.timer >= 0)
            continue;
        peer.timer = adjust_seconds;
        // 0.952381 is about 1/1.05, so one step up and one down cancel out: 100 to 105 and back to
        // 100.
        if (peer.loss_valid)
            peer.rate *= peer.loss <= 0.1f ? 1.05f : 0.952381f;
        // The minimum is applied last and wins over the share: a total of 1000 over 20 peers gives
        // 50, which a minimum of 64 lifts to 64.
        peer.rate = std::fmax(std::fmin(peer.rate, total_rate_ / f32(count)), min_rate_);
    }
}

void QosController::clamp_rates() {
    u32 count = peers_.size();
    for (auto& entry : peers_) {
        QosPeer& peer = entry.value;
        if (count)
            peer.rate = std::fmin(peer.rate, total_rate_ / f32(count));
        peer.rate = std::fmax(peer.rate, min_rate_);
    }
}

} // namespace korvalin
