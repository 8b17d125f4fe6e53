/*
 * Ticks the lobby browser first and the transport's pending lobby leaves second, and hands the
 * browser its configured broadcast address, parsed from text to an IPv4 value.
 */
#include "network/lan/lan_client.h"

namespace korvalin {

LanClient::LanClient(u32 port, PeerId peer, Allocator& allocator)
    : transport_(port, allocator), browser_(allocator), peer_(peer) {}

void LanClient::update(float dt) {
    browser_.update(dt);
    transport_.lobby_leaves().update(dt);
}

bool LanClient::configure(BinaryConfigValue settings, bool) {
    const char* text = settings.get("lan_broadcast_address").to_string("255.255.255.255");
    browser_.set_broadcast_address(parse_ipv4(text));
    return true;
}

} // namespace korvalin
