// Voice chat between three hub users in one process: who hears whom, what select in and out
// change, one VoicePeer per distinct peer, the host's lists, a host that falls silent, the receive
// ring's resets, sends resumed, resends under loss, sequences far along or across their wrap, and
// a room destroyed from inside an event.
#include "foundation/memory/proxy_allocator.h"
#include "tests/steam/voip_rig.h"

namespace korvalin {
namespace {

using test::voice_users;

class SteamVoipTest : public test::VoipRig {};

TEST_F(SteamVoipTest, TwoMembersHearEachOtherAndClearingSelectInStopsDecodingAndAcknowledging) {
    form_room();
    for (int i = 0; i < 10; ++i)
        step();
    EXPECT_GT(heard(1, 2), 0u);
    EXPECT_GT(heard(2, 1), 0u);
    EXPECT_EQ(players[1].events, (std::vector<std::string>{"added 19", "triggered 19"}));
    EXPECT_TRUE(steamworks::hub_voice_recording(players[1].context));
    EXPECT_FALSE(steamworks::hub_voice_recording(players[0].context)); // the host only hosts
    EXPECT_EQ(players[1].voip->capture_count(), 1u);
    EXPECT_EQ(players[1].voip->peer_count(), 1u);

    PeerId two = voice_users[2];
    clients[1]->select_in(false, &two);
    for (int i = 0; i < 6; ++i)
        step();
    size_t heard_before = heard(1, 2), heard_by_two = heard(2, 1);
    u32 arrived = players[1].voip->peer(two)->receive.end;
    u32 acknowledged = players[2].voip->peer(voice_users[1])->receive.acknowledged;
    for (int i = 0; i < 10; ++i)
        step();
    EXPECT_EQ(heard(1, 2), heard_before);
    EXPECT_GT(players[1].voip->peer(two)->receive.end, arrived + 5); // still arriving
    for (const VoiceReceiveSlot& slot : players[1].voip->peer(two)->receive.slots)
        EXPECT_FALSE(slot.valid);
    EXPECT_EQ(players[2].voip->peer(voice_users[1])->receive.acknowledged, acknowledged);
    EXPECT_GT(heard(2, 1), heard_by_two);
}

TEST_F(SteamVoipTest, APeerInTwoRoomsIsOneVoicePeerAndGetsEachPacketOnce) {
    u64 first = form_room();
    u64 second = players[0].voip->create_room(transport(0));
    EXPECT_NE(first, second);
    for (int i : {1, 2}) {
        players[0].voip->room(second)->add_member(voice_users[i]);
        players[i].voip->join_room(transport(i), voice_users[i], voice_users[0], second);
    }
    players[2].talking = false;
    for (int i = 0; i < 5; ++i)
        step();
    EXPECT_EQ(players[1].voip->peer_count(), 1u);
    EXPECT_EQ(players[1].voip->capture_count(), 2u);
    for (int i = 0; i < 8; ++i) {
        size_t spoken = players[1].spoken;
        step(0.1, {0, 1});
        EXPECT_EQ(players[1].spoken, spoken + 1000);
        EXPECT_EQ(voice_waiting(1, 2), 1u);
        update(2);
    }
}

TEST_F(SteamVoipTest, AnAddedMemberGetsTheListAtOnceAndARemovalReachesEveryMember) {
    u64 room = players[0].voip->create_room(transport(0));
    SteamVoipRoom& hosted = *players[0].voip->room(room);
    hosted.add_member(voice_users[1]);
    clients[1] = players[1].voip->join_room(transport(1), voice_users[1], voice_users[0], room);
    clients[2] = players[2].voip->join_room(transport(2), voice_users[2], voice_users[0], room);
    for (int i = 0; i < 30; ++i)
        step(); // member 1 has reported the current list
    EXPECT_EQ(client_members(1), (std::vector<PeerId>{voice_users[1]}));

    hosted.add_member(voice_users[2]);
    step();
    EXPECT_EQ(client_members(2), (std::vector<PeerId>{voice_users[1], voice_users[2]}));
    EXPECT_EQ(client_members(1), (std::vector<PeerId>{voice_users[1]}));
    for (int i = 0; i < 55; ++i)
        step(); // its reported hash has differed for 5 s
    EXPECT_EQ(client_members(1), (std::vector<PeerId>{voice_users[1], voice_users[2]}));

    hosted.add_member(voice_users[1]);
    hosted.remove_member(voice_users[2]);
    ASSERT_EQ(hosted.members().size(), 2u); // a peer added twice is listed twice
    step();
    EXPECT_EQ(client_members(1), (std::vector<PeerId>{voice_users[1]}));
    EXPECT_EQ(players[1].events.back(), "removed 19");
    EXPECT_TRUE(players[1].world.streams[voice_users[2]].ended);
    // Both entries count in the hash, which the member's list therefore never matches.
    EXPECT_NE(hosted.hash(), clients[1]->hash());

    for (int i = 0; i < 32; ++i)
        hosted.add_member(voice_users[0] + 100 + i);
    EXPECT_EQ(hosted.members().size(), 31u);
}

TEST_F(SteamVoipTest, AHostSilentForThirtySecondsBreaksItsClientsAndTheMicrophoneStops) {
    form_room();
    for (int i = 0; i < 5; ++i)
        step();
    ASSERT_TRUE(steamworks::hub_voice_recording(players[1].context));
    // The last reply came less than 2 s before the host fell silent.
    for (int i = 0; i < 50; ++i)
        step(0.5, {1, 2});
    EXPECT_TRUE(clients[1]->active());
    for (int i = 0; i < 12; ++i)
        step(0.5, {1, 2});
    EXPECT_FALSE(clients[1]->active());
    EXPECT_TRUE(players[1].world.streams[voice_users[2]].ended);
    EXPECT_EQ(players[1].voip->capture_count(), 0u);
    EXPECT_FALSE(steamworks::hub_voice_recording(players[1].context));
    // The members, broken, send no keepalives: the host finds them broken after 30 s.
    for (int i = 0; i < 62; ++i)
        step(0.5, {0});
    for (const VoipRoomMember& member : players[0].voip->rooms()[0]->members())
        EXPECT_FALSE(member.alive);
}

TEST_F(SteamVoipTest, TheReceiveRingAdvancesSlotBySlotAndResetsOnALongJump) {
    form_room();
    players[2].talking = false;
    struct Case {
        u32 sequence;
        u32 first, end;
    } cases[] = {
        {1, 1, 2}, {3, 1, 4}, {6, 3, 7}, {12, 12, 13}, {11, 12, 13}, {16, 13, 17},
    };
    steamworks::SteamNetworkingApi* from_two = players[2].context;
    for (const Case& c : cases) {
        u8 packet[12];
        packet[0] = voice_packet_byte(voice_to_member, VoicePacketKind::voice_data);
        store_voice_u32(packet + 1, voice_no_acknowledgement);
        store_voice_u32(packet + 5, c.sequence);
        packet[9] = packet[10] = packet[11] = 0x55;
        from_two->send_p2p_packet(voice_users[1], packet, sizeof packet, 1, 2);
        update(1);
        const VoiceReceiveRing& ring = players[1].voip->peer(voice_users[2])->receive;
        EXPECT_EQ(ring.first, c.first) << c.sequence;
        EXPECT_EQ(ring.end, c.end) << c.sequence;
        if (c.sequence >= c.first) {
            EXPECT_TRUE(ring.slots[c.sequence % 4].valid) << c.sequence;
        }
    }
    // Short packets, kinds 5 to 7, strangers' voice and unknown rooms are dropped and counted.
    u32 dropped = players[1].voip->dropped_packets();
    const u8 kind_five = 0x0B, short_ack[] = {0x07, 0, 0}, room_alive[] = {0x02, 0, 0, 0, 0};
    from_two->send_p2p_packet(voice_users[1], &kind_five, 1, 1, 2);
    from_two->send_p2p_packet(voice_users[1], short_ack, sizeof short_ack, 1, 2);
    from_two->send_p2p_packet(voice_users[1], room_alive, sizeof room_alive, 1, 2);
    u8 unknown_room[9] = {voice_packet_byte(voice_to_member, VoicePacketKind::host_alive), 9};
    from_two->send_p2p_packet(voice_users[1], unknown_room, sizeof unknown_room, 1, 2);
    update(1);
    EXPECT_EQ(players[1].voip->dropped_packets(), dropped + 4);
}

TEST_F(SteamVoipTest, SendingAgainSendsTheRingsPacketsAtOnce) {
    form_room();
    players[2].talking = false;
    PeerId two = voice_users[2];
    clients[1]->select_out(false, &two);
    for (int i = 0; i < 6; ++i) {
        step(0.1, {0, 1});
        EXPECT_EQ(voice_waiting(1, 2), 0u);
        update(2);
    }
    clients[1]->select_out(true, &two);
    step(0.1, {0, 1});
    EXPECT_EQ(voice_waiting(1, 2), 4u);
}

TEST_F(SteamVoipTest, UnderLossAResendFillsTheGap) {
    // A packet is resent only while the peer has acknowledged less than it (and something at
    // all), so speech comes in single packets here, and the loss begins once some have arrived:
    // a later packet would acknowledge past a lost one. The very first packet captured is never
    // sent (the peer's record, made before it, takes it as captured before the peer appeared),
    // so the listener holds the next ones back until its ring has moved past that one.
    players[1].talking = players[2].talking = false;
    form_room();
    size_t lost = 0;
    for (int i = 0; i < 300; ++i) {
        if (i == 45)
            steamworks::hub_set_p2p_conditions(players[1].context, {0.2, 0, 0, 0, 7});
        players[1].talking = i % 10 == 0;
        step();
        if (i >= 45 && i % 10 == 0)
            lost += heard(2, 1) / 2000 + 1 < players[1].spoken / 1000;
        // Each packet is played within the 0.9 s before the next.
        if (i >= 45 && i % 10 == 9) {
            EXPECT_EQ(heard(2, 1) / 2000 + 1, players[1].spoken / 1000) << i;
        }
    }
    EXPECT_EQ(players[1].spoken / 1000, 30u);
    EXPECT_GT(lost, 2u);
}

// Voice whose capture sequences start where a long run leaves them: half the range from where a
// new listener's ring starts, or just before the wrap, which a second of talk at 60 frames a
// second crosses. Every packet is heard but the first two, as in a new process: the talker
// captured one before the list that made the listener's record reached it, and that record
// takes the next as its start.
class VoiceSequences : public test::VoipRig, public ::testing::WithParamInterface<u32> {};

TEST_P(VoiceSequences, EveryPacketIsHeardWhereverTheSequencesStand) {
    for (int i : {1, 2}) {
        steamworks::hub_set_current_context(players[i].context);
        players[i].voip = std::make_unique<SteamVoip>(default_allocator(), GetParam());
    }
    form_room();
    for (int i = 0; i < 60; ++i)
        step(1.0 / 60);
    players[1].talking = players[2].talking = false;
    for (int i = 0; i < 5; ++i)
        step(1.0 / 60); // what is under way arrives
    for (int speaker : {1, 2}) {
        int listener = 3 - speaker;
        EXPECT_EQ(heard(listener, speaker) / 2000 + 2, players[speaker].spoken / 1000)
            << "speaker " << speaker;
    }
}

INSTANTIATE_TEST_SUITE_P(FromTheStartHalfWayAndBeforeTheWrap, VoiceSequences,
                         ::testing::Values(1u, 0x80000000u, 0xFFFFFFF0u));

// Player 0 hosts a room of itself and player 1 and is its own member: the room's lists reach its
// own client, whose events come inside the update that also steps the room. The receiver ends the
// room at the event of the kind under test.
class RoomEndedInsideAnEvent : public test::VoipRig,
                               public ::testing::WithParamInterface<VoipEventKind> {
protected:
    struct Ender {
        RoomEndedInsideAnEvent* test;
        u64 room = 0;
        bool ended = false;
        bool found_after = true;
        size_t rooms_after = 0;
        u32 members_after = 0;
        u64 held_after = 0;

        static void receive(void* context, VoipEvent& event) {
            auto* self = static_cast<Ender*>(context);
            test::VoicePlayer::receive(&self->test->players[0], event);
            if (event.kind != GetParam() || self->ended)
                return;
            SteamVoip& voip = *self->test->players[0].voip;
            SteamVoipRoom* room = voip.room(self->room);
            ASSERT_NE(room, nullptr);
            voip.destroy_room(self->room);
            self->ended = true;
            self->found_after = voip.room(self->room) != nullptr;
            self->rooms_after = voip.rooms().size();
            // Still the update's to use: reading it is no fault.
            self->members_after = room->members().size();
            self->held_after = self->test->memory.total_allocated();
        }
    };

    CountingProxyAllocator memory{"voip_under_test", default_allocator(), 8, false};
};

TEST_P(RoomEndedInsideAnEvent, ReadsAsGoneAtOnceAndIsFreedWhenTheUpdateReturns) {
    steamworks::hub_set_current_context(players[0].context);
    players[0].voip = std::make_unique<SteamVoip>(memory);
    SteamVoip& voip = *players[0].voip;
    Ender ender{this};
    ender.room = voip.create_room(transport(0));
    SteamVoipRoom* hosted = voip.room(ender.room);
    hosted->add_member(voice_users[0]);
    hosted->add_member(voice_users[1]);
    ASSERT_NE(voip.join_room(transport(0), voice_users[0], voice_users[0], ender.room), nullptr);
    VoipEventReceiver receiver{Ender::receive, &ender};
    for (int i = 0; i < 20 && !ender.ended; ++i) {
        ticks.advance(0.1);
        steamworks::hub_set_current_context(players[0].context);
        players[0].client->update(0);
        voip.update(transport(0), receiver);
        if (ender.ended) {
            EXPECT_LT(memory.total_allocated(), ender.held_after); // freed as the update returned
        }
        // Once member 1 was played, its removal makes the next kind of event.
        if (!ender.ended && GetParam() == VoipEventKind::member_removed &&
            players[0].events.size() == 2)
            hosted->remove_member(voice_users[1]);
    }
    ASSERT_TRUE(ender.ended) << testing::PrintToString(players[0].events);
    EXPECT_FALSE(ender.found_after);
    EXPECT_EQ(ender.rooms_after, 0u);
    EXPECT_EQ(ender.members_after, GetParam() == VoipEventKind::member_removed ? 1u : 2u);
    // Later updates, and the room's own packets still under way, find no room.
    for (int i = 0; i < 3; ++i)
        step(0.1, {0});
    EXPECT_TRUE(voip.rooms().empty());
    players[0].voip.reset();
}

INSTANTIATE_TEST_SUITE_P(EachEventKind, RoomEndedInsideAnEvent,
                         ::testing::Values(VoipEventKind::member_added,
                                           VoipEventKind::sound_event_triggered,
                                           VoipEventKind::member_removed));

} // namespace
} // namespace korvalin
