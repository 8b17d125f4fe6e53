// Three hub users in one process, each a SteamClient with its own SteamVoip, stepped on a fake
// clock; each plays its members into a sound world that keeps the feed sources and counts the
// bytes they were fed. Each user's microphone gives 1000 samples per capture while it talks.
#pragma once

#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "platform/steamworks/steam_hub.h"
#include "platform/steamworks/steam_hub_context.h"
#include "sound/orvella_world.h"
#include "sound/stream_source.h"
#include "steam/steam_client.h"
#include "steam/steam_voip.h"
#include "steam/steam_voip_client.h"
#include "steam/steam_voip_room.h"
#include "tests/support/doubles/fake_tick_source.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvalin::test {

// The ids differ in their low byte, which is what the event log prints: player 1 ends in 0x12 and
// appears as 18.
inline constexpr u64 voice_users[3] = {0x0110000100000011, 0x0110000100000012, 0x0110000100000013};

// Keeps what it is asked to play; every stream it holds is drained by hear().
class VoiceWorld final : public OrvellaWorld {
public:
    VoiceWorld() : OrvellaWorld(nullptr, true) {}
    // The world owns the streams it was asked to play. They go back to the default allocator, the
    // one each SteamVoip of the rig is built with.
    ~VoiceWorld() override {
        for (auto& [member, heard] : streams)
            if (heard.stream)
                destroy_stream_source(heard.stream, default_allocator());
    }
    u32 global_source() override { return 3; }
    // The call doesn't say whose voice the stream carries, so it is filed under playing_for, which
    // must be set beforehand. The 40 returned is the playing id that tests find in the triggered
    // event.
    u32 trigger_event(u32, u32 source, StreamSource* stream, i32) override {
        EXPECT_EQ(source, 3u);
        streams[playing_for].stream = static_cast<FeedStreamSource*>(stream);
        return 40;
    }
    // Drains every stream: the bytes each member's source was fed, and whether it ended.
    void hear() {
        for (auto& [member, heard] : streams) {
            // Reads until the stream runs dry. A finished buffer ends it for good, so later calls
            // skip it; a buffer without a block means nothing is waiting now, and the next call
            // tries again.
            while (heard.stream && !heard.ended) {
                StreamBuffer buffer = heard.stream->next_buffer();
                if (buffer.finished)
                    heard.ended = true;
                else if (!buffer.block)
                    break;
                else
                    heard.bytes += static_cast<const SoundRecord*>(buffer.block)->audio_size;
            }
        }
    }
    struct Heard {
        FeedStreamSource* stream = nullptr;
        size_t bytes = 0;
        bool ended = false;
    };
    // Looking up a member that was never played adds an entry with a null stream, hence the null
    // checks in hear() and the destructor.
    std::map<PeerId, Heard> streams;
    PeerId playing_for = 0;
};

struct VoicePlayer {
    steamworks::SteamHubContext* context = nullptr;
    bool talking = true;
    size_t spoken = 0;
    std::vector<std::string> events;
    VoiceWorld world;
    std::unique_ptr<SteamClient> client;
    std::unique_ptr<SteamVoip> voip;
    VoipEventReceiver receiver;

    // Logs lines such as "added 18". The names are indexed by the event kind, so their order must
    // match the values of VoipEventKind.
    static void receive(void* context, VoipEvent& event) {
        auto* player = static_cast<VoicePlayer*>(context);
        const char* names[] = {"added", "removed", "triggered"};
        player->events.push_back(std::string(names[int(event.kind)]) + " " +
                                 std::to_string(event.member & 0xFF));
        // Answers the event by filling in where and what to play. Setting playing_for here lets
        // the trigger_event that follows file its stream under this member.
        if (event.kind == VoipEventKind::member_added) {
            event.world = &player->world;
            event.sound_event = IdHash32("voice").id;
            event.source = player->world.global_source();
            player->world.playing_for = event.member;
        }
    }
};

class VoipRig : public ::testing::Test {
protected:
    void SetUp() override {
        steamworks::hub_reset();
        for (int i = 0; i < 3; ++i) {
            steamworks::hub_add_user({voice_users[i], "Voice " + std::to_string(i)});
            VoicePlayer& p = players[i];
            p.context = steamworks::hub_create_context(voice_users[i], 480);
            // The hub calls work on the current context, so it is set before the API is
            // initialised and the client is made for this user.
            steamworks::hub_set_current_context(p.context);
            ASSERT_TRUE(steamworks::api_init());
            p.client = std::make_unique<SteamClient>();
            p.voip = std::make_unique<SteamVoip>(default_allocator());
            p.receiver.function = VoicePlayer::receive;
            p.receiver.context = &p;
            // The microphone keeps a reference to its player, which is an element of the fixture's
            // array and so stays in place. Each capture gives at most 1000 samples: room for 480
            // yields 480, room for 4000 yields 1000. The constant level keeps them from being
            // silence.
            steamworks::hub_set_microphone(p.context, [&p](int16_t* out, size_t most) {
                if (!p.talking)
                    return size_t(0);
                size_t count = std::min<size_t>(most, 1000);
                for (size_t i = 0; i < count; ++i)
                    out[i] = int16_t(1000);
                p.spoken += count;
                return count;
            });
        }
    }
    void TearDown() override {
        for (VoicePlayer& p : players) {
            steamworks::hub_set_current_context(p.context);
            // The voice object goes before the client, whose transport its rooms and clients were
            // given.
            p.voip.reset();
            p.client.reset();
        }
        steamworks::hub_reset();
    }

    SteamP2PTransport* transport(int i) { return &players[i].client->steam_transport(); }
    // The client is updated before the voice that uses its transport, and the world is drained
    // last, so heard() already includes what this update fed.
    void update(int i) {
        VoicePlayer& p = players[i];
        steamworks::hub_set_current_context(p.context);
        p.client->update(0);
        p.voip->update(transport(i), p.receiver);
        p.world.hear();
    }
    // One frame of dt seconds for the players named.
    void step(double dt = 0.1, std::vector<int> who = {0, 1, 2}) {
        // Time passes for players left out of the list too; they just don't run. Players run in
        // list order, so what a later one sends reaches an earlier one in the next step at the
        // soonest.
        ticks.advance(dt);
        for (int i : who)
            update(i);
    }
    // Player 0 hosts a room of players 1 and 2, who join it; their lists arrive.
    u64 form_room() {
        u64 room = players[0].voip->create_room(transport(0));
        for (int i : {1, 2}) {
            EXPECT_TRUE(players[0].voip->room(room)->add_member(voice_users[i]));
            clients[i] =
                players[i].voip->join_room(transport(i), voice_users[i], voice_users[0], room);
        }
        // Player 0 runs first in a step, so what the clients send during the first step is read by
        // it in the second.
        step();
        step();
        return room;
    }
    // Voice packets from player `from` waiting at player `to`.
    size_t voice_waiting(int from, int to) {
        // Only looks into the inbox; the packets stay there for the player's next update.
        size_t count = 0;
        for (const steamworks::P2PPacket& packet : players[to].context->inbox)
            if (packet.remote == voice_users[from] && packet.channel == 2 &&
                packet.bytes[0] == voice_packet_byte(voice_to_member, VoicePacketKind::voice_data))
                ++count;
        return count;
    }
    // Bytes fed since the world was made, as of the last hear(); zero for a speaker that was never
    // played.
    size_t heard(int listener, int speaker) {
        return players[listener].world.streams[voice_users[speaker]].bytes;
    }
    std::vector<PeerId> client_members(int i) {
        std::vector<PeerId> out;
        for (const VoipClientMember& member : clients[i]->members())
            out.push_back(member.id);
        return out;
    }

    FakeTickSource ticks;
    VoicePlayer players[3];
    // Borrowed from each player's SteamVoip. A slot is null until a test or form_room fills it,
    // and its pointer is dead once that client has left.
    SteamVoipClient* clients[3] = {};
};

} // namespace korvalin::test
