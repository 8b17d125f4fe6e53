// Feeds channel-2 voice packets from two members and a stranger to a peer that hosts a room and
// has joined two (its own and another's), interleaved with voice steps, membership changes and
// select flags. The bytes come from other processes: whatever they are, nothing is read past a
// packet, the rings never hold more than four sequences, and the lists stay within their bounds.
#include "fuzz/fuzz_check.h"
#include "foundation/memory/memory_globals.h"
#include "platform/steamworks/steam_hub.h"
#include "platform/steamworks/steam_hub_voice.h"
#include "steam/steam_client.h"
#include "steam/steam_voip.h"
#include "steam/steam_voip_client.h"
#include "steam/steam_voip_room.h"
#include "tests/support/doubles/fake_tick_source.h"

#include <vector>

using namespace korvalin;

namespace {

constexpr u64 own_id = 0x0110000100000001;
constexpr u64 member_id = 0x0110000100000002;
constexpr u64 other_id = 0x0110000100000003;
constexpr u64 stranger_id = 0x0110000100000004;
constexpr u64 senders[] = {member_id, other_id, stranger_id, own_id};

void check_rings(const SteamVoip& voip) {
    for (u64 id : senders) {
        if (const VoicePeer* peer = voip.peer(id)) {
            check(peer->receive.end - peer->receive.first <= voice_ring_slots ||
                  peer->receive.end == 0);
            check(peer->window_end - peer->window_first <= voice_ring_slots);
        }
    }
    for (const SteamVoipRoom* room : voip.rooms())
        check(room->members().size() <= voice_max_members);
    check(voip.capture_count() <= voip.clients().size());
}

// A third of a packet at every capture.
size_t speak(int16_t* out, size_t most) {
    for (size_t i = 0; i < most; ++i)
        out[i] = int16_t(i * 64);
    return most / 3;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    test::FakeTickSource ticks;
    steamworks::hub_reset();
    for (u64 id : senders)
        steamworks::hub_add_user({id, "user"});
    steamworks::hub_set_current_context(steamworks::hub_create_context(own_id, 480));
    check(steamworks::api_init());
    steamworks::hub_set_microphone(steamworks::hub_current_context(), speak);
    {
        SteamClient client;
        client.update(0);
        SteamP2PTransport* transport = &client.steam_transport();
        SteamVoip voip(default_allocator());
        u64 room = voip.create_room(transport);
        voip.room(room)->add_member(own_id);
        voip.room(room)->add_member(member_id);
        SteamVoipClient* clients[] = {voip.join_room(transport, own_id, own_id, room),
                                      voip.join_room(transport, own_id, member_id, 0x1234)};
        VoipEventReceiver receiver;
        size_t at = 0;
        while (at < size) {
            u8 op = data[at++];
            u64 sender = senders[(op >> 2) % 4];
            switch (op % 4) {
            case 0: {
                size_t length = at < size ? data[at++] * 5 : 0;
                if (length > size - at)
                    length = size - at;
                // Exactly the packet: a read past it is caught by the address sanitizer.
                std::vector<u8> packet(data + at, data + at + length);
                voip.receive_packet(sender, packet.data(), u32(length));
                at += length;
                break;
            }
            case 1:
                ticks.advance(f64(op >> 4) / 8.0);
                voip.update(transport, receiver);
                break;
            case 2:
                if (op & 0x40)
                    voip.room(room)->remove_member(sender);
                else
                    voip.room(room)->add_member(sender);
                break;
            default:
                if (voip.joined(clients[(op >> 4) & 1])) {
                    SteamVoipClient& each = *clients[(op >> 4) & 1];
                    if (op & 0x20)
                        each.select_out((op & 0x40) != 0, (op & 0x80) ? &sender : nullptr);
                    else
                        each.select_in((op & 0x40) != 0, (op & 0x80) ? &sender : nullptr);
                }
                break;
            }
            check_rings(voip);
        }
    }
    check(!steamworks::hub_voice_recording(steamworks::hub_current_context()));
    return 0;
}
