// Feeds a peer's authentication-channel messages, interleaved with updates and callback runs, to
// an authentication session. The bytes come from another process: whatever they are, the session
// reads none past them, and since no input holds a ticket the hub issued, it never authenticates.
#include "fuzz/fuzz_check.h"
#include "platform/steamworks/steam_hub.h"
#include "steam/steam_auth_session.h"

#include <vector>

using namespace korvalin;

namespace {

constexpr u64 own_id = 0x0110000100000001;
constexpr u64 peer_id = 0x0110000100000002;

class SilentTransport final : public NetworkTransport {
public:
    bool has_peer(PeerId) override { return true; }
    bool send(PeerId, const u8*, u32) override { return false; }
    bool receive(const u8*&, u32&, PeerId&) override { return false; }
    bool send_auth_message(PeerId, const u8* bytes, u32 size) override {
        check(size >= 1 && size <= 1 + SteamAuthSession::max_ticket && (bytes[0] == 0 || bytes[0] == 1));
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    steamworks::hub_reset();
    steamworks::hub_add_user({own_id, "own"});
    steamworks::hub_add_user({peer_id, "peer"});
    steamworks::hub_set_current_context(steamworks::hub_create_context(own_id, 480));
    check(steamworks::api_init());
    SilentTransport transport;
    {
        SteamAuthSession session(transport, peer_id);
        size_t at = 0;
        while (at < size) {
            u8 op = data[at++];
            if (op % 3 == 0 && at < size) {
                size_t length = data[at++];
                if (length > size - at)
                    length = size - at;
                // Exactly the message: a read past it is caught by the address sanitizer.
                std::vector<u8> message(data + at, data + at + length);
                session.receive(message.data(), u32(length));
                at += length;
            } else if (op % 3 == 1) {
                session.update(f32(op) / 16.0f);
            } else {
                steamworks::run_callbacks();
            }
            check(session.state() != auth_authenticated);
        }
    }
    check(steamworks::hub_registration_count(steamworks::hub_current_context()) == 0);
    return 0;
}
