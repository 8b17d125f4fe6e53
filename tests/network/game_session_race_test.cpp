// Races a session must come through with every member holding what the owners hold: an object
// handed to the host and straight back while its owner writes it, ends and creations told again
// across a host takeover, and a member the host can no longer owe anything.
#include "tests/network/session_links.h"

namespace korvalin::test {
namespace session_race_test {

using namespace session_link_test;

void run_frames(SessionRig& rig, const std::vector<bool>& runs, u32 frames) {
    for (; frames > 0; --frames)
        frame(rig, runs);
}

// The host loses every link and the taker takes over once the others gave the host up.
void take_over(SessionRig& rig, u32 taker, const std::vector<u32>& members) {
    for (u32 i = 1; i < rig.peers.size(); ++i) {
        rig.hub.set_link_loss(rig[0].id, rig[i].id, 1.0);
        rig.hub.set_link_loss(rig[i].id, rig[0].id, 1.0);
    }
    for (u32 i : members)
        rig[i].connection.mark_broken(rig[0].id);
    rig[taker]->migrate_game_session_host();
    rig[taker]->remove_peer(rig[0].id, rig[taker].events_receiver);
}

// The host hands the object on while its links to the unheard peers are cut: the others read it.
void hand_over_unheard(SessionRig& rig, const std::vector<bool>& runs, u32 id, PeerId to,
                       const std::vector<PeerId>& unheard) {
    for (PeerId peer : unheard)
        rig.hub.set_link_loss(A, peer, 1.0);
    rig[a]->migrate_game_object(id, to, rig[a].events_receiver);
    run_frames(rig, runs, 6);
}

// No member holds the ended object, each holds the kept one (when there is one) as its owner's,
// and all hold the same.
void expect_ended_everywhere(SessionRig& rig, const std::vector<u32>& members, u32 id,
                             u32 kept = no_game_object, PeerId owner = 0) {
    for (u32 i : members) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_FALSE(rig[i]->game_object_exists(id));
        if (kept != no_game_object) {
            EXPECT_EQ(rig[i]->game_object_owner(kept), owner);
        }
    }
    expect_same_holdings(rig, members);
}

// D joins through A while A's link to B is cut: D is a member, and B never hears of it.
void join_d_unheard_by_b(SessionRig& rig, const std::vector<bool>& runs) {
    rig.hub.set_link_loss(A, B, 1.0);
    rig[a]->add_peer(D);
    run_frames(rig, runs, 6);
    ASSERT_TRUE(rig[d]->in_session());
    ASSERT_FALSE(rig[b]->in_session(D));
}

// B makes a crate, counted 5, that every member holds; then B's datagrams to the host are lost at
// the rate given, the host's queue to B fills to backlog, and the host takes the crate.
u32 crate_taken_from_b(SessionRig& rig, double loss, u32 loss_seed, f32 backlog = 0) {
    u32 id = make(rig, b, "crate");
    set_i32(rig, b, id, "count", 5);
    rig.settle(10);
    rig.hub.set_loss(0, loss_seed);
    rig.hub.set_link_loss(B, A, loss);
    if (backlog > 0)
        top_up(rig, a, b, backlog, call_filler(rig));
    rig[a]->migrate_game_object(id, A, rig[a].events_receiver);
    return id;
}

// Relaying. The host takes B's crate and hands it straight back, the hand-back in the same frame
// or a few frames later, while B, which has read neither handover, writes the crate every frame
// it still owns it as it read it, up to the hand-back; its writes reach the host on either side
// of the hand-back. B's last write stands, at B and at every member, though B never writes again.
// Where B, behind a backlog, ends the crate after the hand-back, having read neither, the
// hand-back brings it back, and every member holds what B holds.
struct HandBack {
    const char* name;
    u32 later;   // frames between the take and the hand-back
    double loss; // of B's datagrams to the host
    u32 loss_seed;
    // B ends the crate the frame after the hand-back, still not having read the take: the
    // hand-back brings it back. Its writes wait behind calls of this fill of the host's queue.
    bool destroys = false;
    f32 backlog = 0;
};

// When the hand-back goes, and how B's writes meet it, in both session modes.
const HandBack straight_hand_backs[] = {
    {"handed back in the same frame", 0, 0, 1},
    {"handed back a frame later", 1, 0, 1},
    {"handed back three frames later", 3, 0, 1},
    {"handed back a frame later, a datagram of B's lost", 1, 0.5, 3},
};

void hand_back_while_the_owner_writes(const HandBack& test) {
    SessionRig rig(session_text(1), {A, B, C});
    rig.form_session();
    const std::vector<u32> everyone = {a, b, c};
    std::vector<bool> runs = {true, true, true};
    u32 id = crate_taken_from_b(rig, test.loss, test.loss_seed, test.backlog);
    i32 written = -1;
    for (u32 f = 0; f < 8; ++f) {
        if (f == test.later)
            rig[a]->migrate_game_object(id, B, rig[a].events_receiver);
        if (f <= test.later + test.destroys && rig[b]->game_object_owned(id)) {
            written = i32(100 + f);
            set_i32(rig, b, id, "count", written);
            if (test.destroys && f == test.later + 1)
                rig[b]->destroy_game_object(id);
        }
        frame(rig, runs);
    }
    ASSERT_GE(written, 100);
    rig.hub.set_link_loss(B, A, 0);
    rig.settle(120);
    EXPECT_EQ(given_up(rig, everyone), "");
    ASSERT_TRUE(rig[b]->game_object_owned(id));
    if (!test.destroys) {
        EXPECT_EQ(rig[b].first_field(id), written);
    }
    expect_same_holdings(rig, everyone);
}

TEST(SessionRaces, AnOwnersWriteStandsWhenTheHostHandsItsObjectStraightBack) {
    for (const HandBack& test : straight_hand_backs) {
        SCOPED_TRACE(test.name);
        hand_back_while_the_owner_writes(test);
    }
    // B's writes reach the host after the hand-back; B holds only what the hand-back brings.
    SCOPED_TRACE("handed back a frame later, B ends the crate behind a backlog");
    hand_back_while_the_owner_writes({"", 1, 0, 1, true, 0.6f});
}

// Without relaying. The host takes B's crate and hands it straight back, the hand-back in the same
// frame or a few frames later, while B, which has read neither, writes the crate every frame it
// still owns it as it read it; the host reads B's writes after the hand-back. Once the links settle
// every member holds the crate as B holds it, and B's writes from then on reach them.
void hand_back_without_relaying(const HandBack& test) {
    SessionRig rig(session_text(0), {A, B, C});
    rig.form_session();
    const std::vector<u32> everyone = {a, b, c};
    std::vector<bool> runs = {true, true, true};
    u32 id = crate_taken_from_b(rig, test.loss, test.loss_seed);
    for (u32 f = 0; f < 8; ++f) {
        if (f == test.later)
            rig[a]->migrate_game_object(id, B, rig[a].events_receiver);
        if (f <= test.later && rig[b]->game_object_owned(id))
            set_i32(rig, b, id, "count", i32(100 + f));
        frame(rig, runs);
    }
    rig.hub.set_link_loss(B, A, 0);
    rig.settle(60);
    ASSERT_TRUE(rig[b]->game_object_owned(id));
    expect_same_holdings(rig, everyone);
    set_i32(rig, b, id, "count", 60);
    rig.settle(20);
    EXPECT_EQ(rig[a].first_field(id), 60);
    expect_same_holdings(rig, everyone);
}

TEST(SessionRaces, WithoutRelayingEveryMemberHoldsTheOwnersValuesAfterAStraightHandBack) {
    for (const HandBack& test : straight_hand_backs) {
        SCOPED_TRACE(test.name);
        hand_back_without_relaying(test);
    }
}

// Relaying. D joins through A; the link from A to B is cut, so B never hears of D. D makes a crate
// and destroys it. A is lost, B takes over and admits D afresh: D tells B again of the end of its
// crate, which B never held. Nobody is given up, and D is a member of B's session.
TEST(SessionRaces, AJoinerTheNewHostNeverHeardOfTellsItsEndsAgainAndStays) {
    SessionRig rig(session_text(1), {A, B, C, D});
    rig.form_session(3);
    std::vector<bool> runs = {true, true, true, true};
    u32 kept = make(rig, c, "crate");
    rig.settle(6);
    ASSERT_NO_FATAL_FAILURE(join_d_unheard_by_b(rig, runs));
    u32 gone = make(rig, d, "crate");
    run_frames(rig, runs, 4);
    rig[d]->destroy_game_object(gone);
    u32 live = make(rig, d, "crate");
    set_i32(rig, d, live, "count", 8);
    run_frames(rig, runs, 4);
    runs[a] = false;
    take_over(rig, b, {b, c, d});
    rig[b]->add_peer(D);
    run_frames(rig, runs, 60);
    EXPECT_TRUE(rig[b]->in_session(D));
    EXPECT_EQ(rig[d]->game_session_host(), B);
    EXPECT_EQ(rig[c].first_field(kept), 0);
    EXPECT_EQ(rig[b].first_field(live), 8);
    expect_same_holdings(rig, {b, c, d});
}

// Relaying. D joins through A, unheard by B, and A hands B's crate to D; C reads the handover, B
// does not. A is lost; B takes over, still holding the crate as its own, and admits D afresh. C
// reads B's first list, which leaves D out: it tells B the handover it read, drops D's objects,
// the crate among them, and reads B's creation of the crate as B's; B takes the handover C told
// before D announces the crate. C holds the crate as D's, as B and D do.
TEST(SessionRaces, AMemberThatToldAHandoverItDroppedSinceIsSentWhatTheHostHolds) {
    SessionRig rig(session_text(1), {A, B, C, D});
    rig.form_session(3);
    std::vector<bool> runs = {true, true, true, true};
    u32 id = make(rig, b, "crate");
    set_i32(rig, b, id, "count", 4);
    rig.settle(6);
    ASSERT_NO_FATAL_FAILURE(join_d_unheard_by_b(rig, runs));
    hand_over_unheard(rig, runs, id, D, {B});
    ASSERT_EQ(rig[c]->game_object_owner(id), D);
    ASSERT_TRUE(rig[d]->game_object_owned(id));
    ASSERT_TRUE(rig[b]->game_object_owned(id));
    runs[a] = false;
    take_over(rig, b, {b, c, d});
    rig[b]->add_peer(D);
    runs[d] = false;
    for (u32 f = 0; f < 20 && rig[b]->game_object_owner(id) != D; ++f)
        frame(rig, runs);
    ASSERT_EQ(rig[b]->game_object_owner(id), D);
    ASSERT_EQ(rig[c]->game_object_owner(id), B);
    runs[d] = true;
    run_frames(rig, runs, 60);
    for (u32 i : {b, c, d}) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_EQ(rig[i]->game_object_owner(id), D);
        EXPECT_EQ(rig[i].first_field(id), 4);
    }
    expect_same_holdings(rig, {b, c, d});
}

// Relaying. The lost host handed B's crate to C; C read it, B did not and takes over holding the
// crate as its own. C destroys the crate: its end states the later counter, and is C's to tell.
// Nobody is given up, and nobody holds the crate.
TEST(SessionRaces, AnEndFromAnOwnerTheNewHostNeverKnewOfHolds) {
    SessionRig rig(session_text(1), {A, B, C, D});
    rig.form_session();
    std::vector<bool> runs = {true, true, true, true};
    u32 id = make(rig, b, "crate");
    rig.settle(8);
    hand_over_unheard(rig, runs, id, C, {B});
    ASSERT_TRUE(rig[c]->game_object_owned(id));
    ASSERT_TRUE(rig[b]->game_object_owned(id));
    runs[a] = false;
    rig[c]->destroy_game_object(id);
    take_over(rig, b, {b, c, d});
    run_frames(rig, runs, 60);
    expect_ended_everywhere(rig, {b, c, d}, id);
}

// Relaying. B, paused, ends its crate while the host takes it and hands it back: B reads the
// take and the hand-back, which brings the crate back, before its end reaches the host. The
// crate is B's as any other: when the host takes it again and ends it, B is told.
TEST(SessionRaces, AnObjectHandedBackToAnOwnerThatEndedItIsItsAsAnyOther) {
    SessionRig rig(session_text(1), {A, B, C});
    rig.form_session();
    const std::vector<u32> everyone = {a, b, c};
    std::vector<bool> runs = {true, true, true};
    u32 id = make(rig, b, "crate");
    rig.settle(8);
    runs[b] = false;
    rig[a]->migrate_game_object(id, A, rig[a].events_receiver);
    run_frames(rig, runs, 2);
    rig[a]->migrate_game_object(id, B, rig[a].events_receiver);
    rig[b]->destroy_game_object(id);
    run_frames(rig, runs, 2);
    runs[b] = true;
    run_frames(rig, runs, 20);
    ASSERT_TRUE(rig[b]->game_object_owned(id));
    rig[a]->migrate_game_object(id, A, rig[a].events_receiver);
    run_frames(rig, runs, 10);
    rig[a]->destroy_game_object(id);
    run_frames(rig, runs, 20);
    for (u32 i : everyone)
        EXPECT_FALSE(rig[i]->game_object_exists(id)) << name_of(rig[i].id);
    expect_same_holdings(rig, everyone);
}

// Relaying. The host hands a crate to B, and B misses the handover (the link from A to B is cut)
// while C reads it; A is lost and B takes over. The crate is A's own, which B drops with A, or
// C's, which B takes for C's. C tells B what it read: the crate is B's at every member.
struct MissedHandover {
    const char* name;
    u32 creator;
};

void take_over_missing_a_handover_to_the_taker(const MissedHandover& test) {
    SessionRig rig(session_text(1), {A, B, C});
    rig.form_session();
    std::vector<bool> runs = {true, true, true};
    u32 id = make(rig, test.creator, "crate");
    set_i32(rig, test.creator, id, "count", 12);
    rig.settle(8);
    hand_over_unheard(rig, runs, id, B, {B});
    ASSERT_EQ(rig[c]->game_object_owner(id), B);
    ASSERT_EQ(rig[b]->game_object_owner(id), rig[test.creator].id);
    runs[a] = false;
    take_over(rig, b, {b, c});
    run_frames(rig, runs, 40);
    for (u32 i : {b, c}) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_EQ(rig[i]->game_object_owner(id), B);
        EXPECT_EQ(rig[i].first_field(id), 12);
    }
    expect_same_holdings(rig, {b, c});
}

TEST(SessionRaces, AMemberTellsTheNewHostOfAHandoverToItThatItMissed) {
    for (const MissedHandover& test :
         {MissedHandover{"the lost host's crate", a}, MissedHandover{"C's crate", c}}) {
        SCOPED_TRACE(test.name);
        take_over_missing_a_handover_to_the_taker(test);
    }
}

// Relaying. The host takes B's crate and destroys it in the same frame; B reads both, D reads
// neither, and B takes over. D must not keep the crate.
TEST(SessionRaces, AnObjectTheLostHostTookAndEndedIsGoneAtAMemberThatMissedBoth) {
    SessionRig rig(session_text(1), {A, B, C, D});
    rig.form_session();
    std::vector<bool> runs = {true, true, true, true};
    u32 id = make(rig, b, "crate");
    u32 kept = make(rig, b, "crate");
    rig.settle(8);
    rig.hub.set_link_loss(A, D, 1.0);
    rig[a]->migrate_game_object(id, A, rig[a].events_receiver);
    rig[a]->destroy_game_object(id);
    run_frames(rig, runs, 6);
    ASSERT_FALSE(rig[b]->game_object_exists(id));
    ASSERT_EQ(rig[d]->game_object_owner(id), B);
    runs[a] = false;
    take_over(rig, b, {b, c, d});
    run_frames(rig, runs, 60);
    expect_ended_everywhere(rig, {b, c, d}, id, kept, B);
}

// Relaying. B's crate is handed to C, and back to B or not; then the host takes it and ends it,
// and C reads both, B neither. B takes over holding the crate from before the take: it announces
// it to C as its own, or sends C, its owner, the handover again. C reads it as late news of the
// end, which states a later handover, and tells B of the end: nobody holds the crate.
struct EndUnheardByTheTaker {
    const char* name;
    u32 holder; // of the crate when the host takes it
};

void take_over_unheard_of_an_end(const EndUnheardByTheTaker& test) {
    SessionRig rig(session_text(1), {A, B, C});
    rig.form_session();
    std::vector<bool> runs = {true, true, true};
    u32 id = make(rig, b, "crate");
    u32 kept = make(rig, b, "crate");
    rig.settle(8);
    rig[a]->migrate_game_object(id, C, rig[a].events_receiver);
    rig.settle(8);
    if (test.holder != c) {
        rig[a]->migrate_game_object(id, rig[test.holder].id, rig[a].events_receiver);
        rig.settle(8);
    }
    hand_over_unheard(rig, runs, id, A, {B});
    rig[a]->destroy_game_object(id);
    run_frames(rig, runs, 6);
    ASSERT_FALSE(rig[c]->game_object_exists(id));
    ASSERT_EQ(rig[b]->game_object_owner(id), rig[test.holder].id);
    runs[a] = false;
    take_over(rig, b, {b, c});
    run_frames(rig, runs, 60);
    expect_ended_everywhere(rig, {b, c}, id, kept, B);
}

TEST(SessionRaces, AnEndTheNewHostNeverHeardOfReachesItFromAMemberThatReadIt) {
    for (const EndUnheardByTheTaker& test :
         {EndUnheardByTheTaker{"B's crate", b}, EndUnheardByTheTaker{"C's crate", c}}) {
        SCOPED_TRACE(test.name);
        take_over_unheard_of_an_end(test);
    }
}

// Relaying. A is lost and B takes over; B takes C's crate, which never changed owner, and ends it
// before C, paused, reads that B hosts. C then announces the crate to B as its own, and reads the
// handover and the end after it. Nobody ends holding the crate.
TEST(SessionRaces, AnAnnouncementThatCrossesItsObjectsEndAtTheNewHostLeavesNoGhost) {
    SessionRig rig(session_text(1), {A, B, C});
    rig.form_session();
    u32 id = make(rig, c, "crate");
    u32 kept = make(rig, c, "crate");
    rig.settle(8);
    std::vector<bool> runs = {false, true, false};
    take_over(rig, b, {b, c});
    rig[b]->migrate_game_object(id, B, rig[b].events_receiver);
    ASSERT_TRUE(rig[b]->game_object_owned(id));
    rig[b]->destroy_game_object(id);
    run_frames(rig, runs, 1);
    runs[c] = true;
    run_frames(rig, runs, 40);
    expect_ended_everywhere(rig, {b, c}, id, kept, C);
}

// Without relaying. C joins through A, and reads the members' creations; B never hears of C. A is
// lost and B takes over: B's list drops C, and the next admits it again, so that D sends C its
// crate a second time. C holds the crate once, with D's values, and gives nobody up.
TEST(SessionRaces, AJoinerSentItsObjectsAgainAfterATakeoverHoldsEachOnce) {
    SessionRig rig(session_text(0), {A, B, C, D});
    rig.form_session(2);
    rig[a]->add_peer(D);
    rig.settle(6);
    std::vector<bool> runs = {true, true, true, true};
    u32 id = make(rig, d, "crate");
    set_i32(rig, d, id, "count", 3);
    run_frames(rig, runs, 6);
    rig.hub.set_link_loss(A, B, 1.0);
    rig[a]->add_peer(C);
    run_frames(rig, runs, 8);
    ASSERT_EQ(rig[c].first_field(id), 3);
    ASSERT_FALSE(rig[b]->in_session(C));
    runs[a] = false;
    take_over(rig, b, {b, c, d});
    run_frames(rig, runs, 4);
    set_i32(rig, d, id, "count", 7);
    rig[b]->add_peer(C);
    run_frames(rig, runs, 40);
    EXPECT_TRUE(rig[b]->in_session(C));
    EXPECT_EQ(rig[c].first_field(id), 7);
    expect_same_holdings(rig, {b, c, d});
}

// Relaying. In a long session C has used every id of its slot, and told the host of the end of
// each earlier object. D misses the last crates' ends and the creation of the live crate. The host
// is lost and B takes over. The live crate, of an id used before, raises no end and no creation
// at B and keeps its value everywhere; D ends without the ended crates and with the live one.
TEST(SessionRaces, AnObjectThatLivesOnAcrossATakeoverIsNeitherEndedNorCreatedAgain) {
    SessionRig rig(session_text(1), {A, B, C, D});
    rig.form_session();
    std::vector<bool> runs = {true, true, true, true};
    std::vector<u32> made;
    for (u32 round = 0; round < max_object_ids / 128; ++round) {
        made.clear();
        for (u32 k = 0; k < 128; ++k)
            made.push_back(make(rig, c, "crate"));
        run_frames(rig, runs, 2);
        if (round + 1 == max_object_ids / 128)
            rig.hub.set_link_loss(A, D, 1.0);
        for (u32 id : made)
            rig[c]->destroy_game_object(id);
        run_frames(rig, runs, 2);
    }
    u32 live = make(rig, c, "crate");
    ASSERT_NE(live, no_game_object);
    set_i32(rig, c, live, "count", 42);
    run_frames(rig, runs, 10);
    ASSERT_EQ(rig[b].first_field(live), 42);
    ASSERT_TRUE(rig[d]->game_object_exists(made.front()));
    for (auto& peer : rig.peers)
        peer->events.clear();
    runs[a] = false;
    take_over(rig, b, {b, c, d});
    run_frames(rig, runs, 80);
    for (const Event& event : rig[b].events) {
        EXPECT_FALSE(event.object == live &&
                     (event.event == game_object_destroyed || event.event == game_object_created));
    }
    for (u32 i : {b, c, d}) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_EQ(rig[i].first_field(live), 42);
        EXPECT_FALSE(rig[i]->game_object_exists(made.front()));
    }
    expect_same_holdings(rig, {b, c, d});
}

// Relaying. B destroys its crate, which A never passes on to C. B then reads the ends of more
// objects from A than it keeps. A is lost and C, which still holds the crate, takes over: the end
// B keeps of its own crate outlasts those it read, and reaches C.
TEST(SessionRaces, AnOwnEndOutlastsTheEndsReadFromTheHostPastTheBound) {
    SessionRig rig(session_text(1), {A, B, C, D, E});
    rig.form_session();
    std::vector<bool> runs = {true, true, true, true, true};
    u32 id = make(rig, b, "crate");
    rig.settle(8);
    rig.hub.set_link_loss(A, C, 1.0);
    rig[b]->destroy_game_object(id);
    run_frames(rig, runs, 4);
    ASSERT_TRUE(rig[c]->game_object_exists(id));
    // More ended ids than a member keeps, from three slots.
    for (u32 round = 0; round < 22; ++round) {
        for (u32 maker : {a, d, e}) {
            std::vector<u32> made;
            for (u32 k = 0; k < 128; ++k)
                made.push_back(make(rig, maker, "crate"));
            run_frames(rig, runs, 1);
            for (u32 made_id : made)
                rig[maker]->destroy_game_object(made_id);
        }
        run_frames(rig, runs, 1);
    }
    rig.settle(20);
    EXPECT_GT(rig[b]->drops().told_ends_forgotten, 0u);
    runs[a] = false;
    take_over(rig, c, {b, c, d, e});
    run_frames(rig, runs, 60);
    for (u32 i : {b, c, d, e})
        EXPECT_FALSE(rig[i]->game_object_exists(id)) << name_of(rig[i].id);
    expect_same_holdings(rig, {b, c, d, e});
}

// Relaying. The lost host takes C's crate; D reads the take, C and B do not. B takes over: C
// announces the crate to B again as its own, and D tells B of the handover to the lost host, which
// ends the crate. C, its owner at B, is told: nobody holds the crate.
TEST(SessionRaces, AnOwnerHearsOfTheEndOfItsObjectByAnotherMembersWord) {
    SessionRig rig(session_text(1), {A, B, C, D});
    rig.form_session();
    std::vector<bool> runs = {true, true, true, true};
    u32 id = make(rig, c, "crate");
    u32 kept = make(rig, c, "crate");
    rig.settle(8);
    hand_over_unheard(rig, runs, id, A, {B, C});
    ASSERT_EQ(rig[d]->game_object_owner(id), A);
    ASSERT_TRUE(rig[c]->game_object_owned(id));
    runs[a] = false;
    take_over(rig, b, {b, c, d});
    run_frames(rig, runs, 60);
    expect_ended_everywhere(rig, {b, c, d}, id, kept, C);
}

// Relaying. The lost host hands its crate to D; B reads the handover, C does not and takes over,
// its queue to D nearly full. D ends the crate as soon as it reads that C hosts, and only then
// reads C's creation of the crate as the lost host's and the handover to D that B told C. D's end
// stands: nobody holds the crate, and nobody is given up.
TEST(SessionRaces, AnOwnersEndStandsAgainstANewHostsLateWord) {
    SessionRig rig(session_text(1), {A, B, C, D});
    rig.form_session();
    std::vector<bool> runs = {true, true, true, true};
    u32 id = make(rig, a, "crate");
    u32 kept = make(rig, b, "crate");
    rig.settle(8);
    hand_over_unheard(rig, runs, id, D, {C});
    ASSERT_TRUE(rig[d]->game_object_owned(id));
    ASSERT_EQ(rig[c]->game_object_owner(id), A);
    runs[a] = false;
    // C's list to D goes at once, the creations after it wait.
    top_up(rig, c, d, 0.79f, call_filler(rig));
    while (rig[c].connection.reliable_buffer_fill(D) <= 0.8f - 30.0f / 65536)
        rig.send_raw(c, d, rpc_call(rig.message_index("pad"), 1));
    take_over(rig, c, {b, c, d});
    bool ended = false;
    for (u32 f = 0; f < 60; ++f) {
        if (!ended && rig[d]->game_session_host() == C && rig[d]->game_object_owned(id)) {
            rig[d]->destroy_game_object(id);
            ended = true;
        }
        frame(rig, runs);
    }
    ASSERT_TRUE(ended);
    expect_ended_everywhere(rig, {b, c, d}, id, kept, B);
}

// Relaying. The lost host hands its crate to D, which ends it; B reads the end, C does not and
// takes over, and takes the crate for itself. B reads past C's creation of the crate as late news
// of what ended, then reads C's take: it tells C of the end, and C sends it the crate again. Every
// member holds C's crate.
TEST(SessionRaces, AMemberHoldsWhatANewHostTookUnheardOfItsEnd) {
    SessionRig rig(session_text(1), {A, B, C, D});
    rig.form_session();
    std::vector<bool> runs = {true, true, true, true};
    u32 id = make(rig, a, "crate");
    rig.settle(8);
    rig[a]->migrate_game_object(id, D, rig[a].events_receiver);
    run_frames(rig, runs, 6);
    rig.hub.set_link_loss(A, C, 1.0);
    rig[d]->destroy_game_object(id);
    run_frames(rig, runs, 6);
    ASSERT_FALSE(rig[b]->game_object_exists(id));
    ASSERT_EQ(rig[c]->game_object_owner(id), D);
    runs[a] = false;
    take_over(rig, c, {b, c, d});
    rig[c]->migrate_game_object(id, C, rig[c].events_receiver);
    run_frames(rig, runs, 40);
    for (u32 i : {b, c, d})
        EXPECT_EQ(rig[i]->game_object_owner(id), C) << name_of(rig[i].id);
    expect_same_holdings(rig, {b, c, d});
}

// Without relaying. The host hands its crate to C and takes it back and ends it while C's
// datagrams to D are lost: D reads the host's end before C's word of the handover, which is late
// news, and holds no crate.
TEST(SessionRaces, WithoutRelayingANewOwnersLateWordDoesNotBringBackWhatTheHostEnded) {
    SessionRig rig(session_text(0), {A, B, C, D});
    rig.form_session();
    std::vector<bool> runs = {true, true, true, true};
    u32 id = make(rig, a, "crate");
    rig.settle(8);
    rig.hub.set_link_loss(C, D, 1.0);
    rig[a]->migrate_game_object(id, C, rig[a].events_receiver);
    run_frames(rig, runs, 4);
    ASSERT_TRUE(rig[c]->game_object_owned(id));
    rig[a]->migrate_game_object(id, A, rig[a].events_receiver);
    rig[a]->destroy_game_object(id);
    run_frames(rig, runs, 4);
    ASSERT_FALSE(rig[d]->game_object_exists(id));
    rig.hub.set_link_loss(C, D, 0);
    run_frames(rig, runs, 40);
    expect_ended_everywhere(rig, {a, b, c, d}, id);
}

// Without relaying. C joins through A, unheard by B: what C sends B meanwhile, the handover of
// A's crate to C and the creation of C's own crate, B keeps as a non-member's. A is lost and B
// takes over and admits C: what B kept from C counts. C ends the handed crate later, and nobody
// is given up.
TEST(SessionRaces, WhatAJoinerSentBeforeTheNewHostAdmittedItCounts) {
    SessionRig rig(session_text(0), {A, B, C});
    rig.form_session(2);
    std::vector<bool> runs = {true, true, true};
    u32 handed = make(rig, a, "crate");
    run_frames(rig, runs, 6);
    rig.hub.set_link_loss(A, B, 1.0);
    rig[a]->add_peer(C);
    run_frames(rig, runs, 8);
    ASSERT_TRUE(rig[c]->in_session(B));
    ASSERT_FALSE(rig[b]->in_session(C));
    rig[a]->migrate_game_object(handed, C, rig[a].events_receiver);
    u32 own = make(rig, c, "crate");
    set_i32(rig, c, own, "count", 6);
    run_frames(rig, runs, 8);
    ASSERT_TRUE(rig[c]->game_object_owned(handed));
    ASSERT_GT(rig[b]->pending_sender_count(), 0u);
    runs[a] = false;
    take_over(rig, b, {b, c});
    rig[b]->add_peer(C);
    run_frames(rig, runs, 20);
    ASSERT_TRUE(rig[b]->in_session(C));
    EXPECT_EQ(rig[b]->game_object_owner(handed), C);
    EXPECT_EQ(rig[b].first_field(own), 6);
    rig[c]->destroy_game_object(handed);
    run_frames(rig, runs, 20);
    EXPECT_FALSE(rig[b]->game_object_exists(handed));
    expect_same_holdings(rig, {b, c});
}

// Relaying. The host hands its crate to B and takes it back two frames later, its queue to B
// nearly full, so that the take-back waits while B acknowledges the handover and writes as the
// owner it takes itself for. Once the links settle every member holds the host's values.
TEST(SessionRaces, AnObjectTakenBackBeforeItsHandoverWasAcknowledgedEndsAsItsOwnerHoldsIt) {
    SessionRig rig(session_text(1), {A, B, C});
    rig.form_session();
    const std::vector<u32> everyone = {a, b, c};
    std::vector<bool> runs = {true, true, true};
    u32 id = make(rig, a, "crate");
    set_i32(rig, a, id, "count", 5);
    rig.settle(8);
    rig[a]->migrate_game_object(id, B, rig[a].events_receiver);
    run_frames(rig, runs, 2);
    top_up(rig, a, b, 0.81f, call_filler(rig));
    rig[a]->migrate_game_object(id, A, rig[a].events_receiver);
    for (u32 f = 0; f < 30; ++f) {
        if (rig[b]->game_object_owned(id))
            set_i32(rig, b, id, "count", 43);
        frame(rig, runs);
    }
    rig.settle(60);
    ASSERT_TRUE(rig[a]->game_object_owned(id));
    EXPECT_EQ(rig[b].first_field(id), 5);
    expect_same_holdings(rig, everyone);
}

// A member that a list moves to another slot numbers its next object from that slot's free ids,
// never as an object it holds.
TEST(SessionRaces, AMemberMovedToAnotherSlotNeverTakesTheIdOfAnObjectItHolds) {
    SessionRig rig(session_text(1), {A, B, C});
    rig.form_session();
    u32 held = make(rig, b, "crate");
    rig.settle(8);
    ASSERT_TRUE(rig[c]->game_object_exists(held));
    u32 slot = rig[b]->own_slot();
    rig[c].deliver(A, peer_list(rig[c]->session_id(), {{A, 0}, {B, 7}, {C, slot}}));
    ASSERT_EQ(rig[c]->own_slot(), slot);
    u32 made = make(rig, c, "crate");
    EXPECT_NE(made, no_game_object);
    EXPECT_NE(made, held);
    EXPECT_EQ(object_id_slot(made), slot);
    EXPECT_TRUE(rig[c]->verify());
}

// A member the host can no longer owe anything is given up with a word in the log and a count,
// and learns within the connection's expiry that its host is lost to it.
TEST(SessionRaces, AMemberOwedPastTheBoundIsCountedAndLearnsItIsOut) {
    for (u32 mode : {0u, 1u}) {
        SCOPED_TRACE("session mode " + std::to_string(mode));
        SessionRig rig(session_text(mode), {A, B, C});
        rig.form_session();
        std::vector<bool> runs = {true, false, true};
        top_up(rig, a, b, 0.81f, call_filler(rig));
        // Calls of a reliable section each, owed past max_owed_bytes.
        std::vector<u8> payload(max_reliable_section - 2, 0);
        u32 sent = 1;
        for (u32 k = 0; k < max_owed_bytes / payload.size() + 2 && sent != 0; ++k)
            sent = rig[a]->send_rpc_payload(B, payload.data(), u32(payload.size()), true, 1);
        EXPECT_EQ(sent, 0u);
        EXPECT_TRUE(rig[a].broken(B));
        EXPECT_EQ(rig[a]->drops().members_given_up, 1u);
        runs[b] = true;
        bool out = false;
        for (u32 f = 0; f < u32(session_host_silence_timeout / 0.05f) + 40 && !out; ++f) {
            frame(rig, runs);
            out = rig[b]->host_error();
        }
        EXPECT_TRUE(out);
        EXPECT_FALSE(rig[c].broken(A));
    }
}

} // namespace session_race_test
} // namespace korvalin::test
