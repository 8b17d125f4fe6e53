// A host that took over, once the takeover has settled, judges every member's object messages and
// owes every member as a host that never changed: what members tell again after a takeover is
// heard from the members of that takeover, and only while it settles.
#include "tests/network/session_links.h"

namespace korvalin::test {
namespace session_settled_test {

using namespace session_link_test;

constexpr PeerId stranger = 0x99;

// Time passes in frames of a second: every link stays up, as pings are answered each frame.
void pass(SessionRig& rig, const std::vector<bool>& runs, f32 seconds) {
    for (f32 left = seconds; left > 0; left -= 1.0f)
        frame(rig, runs, 1.0f);
}

void run_frames(SessionRig& rig, const std::vector<bool>& runs, u32 frames) {
    for (; frames > 0; --frames)
        frame(rig, runs);
}

// The host A loses every link and B takes over once the others gave A up.
void take_over(SessionRig& rig, std::vector<bool>& runs) {
    for (u32 i = 1; i < rig.peers.size(); ++i) {
        rig.hub.set_link_loss(A, rig[i].id, 1.0);
        rig.hub.set_link_loss(rig[i].id, A, 1.0);
    }
    runs[a] = false;
    for (u32 i : {b, c})
        rig[i].connection.mark_broken(A);
    rig[b]->migrate_game_session_host();
    rig[b]->remove_peer(A, rig[b].events_receiver);
}

// A session of A, B and C, each with a crate; B takes over from A or not. D is admitted a second
// later, in the takeover's window, and makes a crate; E is admitted once it settled.
struct Settled {
    explicit Settled(bool takeover) : rig(session_text(1), {A, B, C, D, E}), takeover(takeover) {
        rig.form_session(3);
        for (u32 i : {a, b, c})
            crates[i] = make(rig, i, "crate");
        run_frames(rig, runs, 8);
        if (takeover)
            take_over(rig, runs);
        host = takeover ? b : a;
        pass(rig, runs, 1);
        rig[host]->add_peer(D);
        run_frames(rig, runs, 8);
        crates[d] = make(rig, d, "crate");
        run_frames(rig, runs, 8);
        pass(rig, runs, told_again_window + 5);
        rig[host]->add_peer(E);
        run_frames(rig, runs, 10);
        members = takeover ? std::vector<u32>{b, c, d, e} : std::vector<u32>{a, b, c, d, e};
    }

    SessionRig rig;
    bool takeover;
    std::vector<bool> runs = {true, true, true, true, true};
    u32 crates[5] = {};
    u32 host = a;
    std::vector<u32> members;
};

Bytes destroyed(u32 id, u16 counter) {
    return Message().byte(session_object_destroyed).bits(id, 16).u16be(counter).bytes();
}

Bytes crate_created(SessionRig& rig, u32 id, PeerId owner, u16 counter) {
    return Message()
        .byte(session_object_created)
        .bits(type_index(rig, "crate"), 1)
        .bits(id, 16)
        .u16be(counter)
        .u64be(owner)
        .bits(3, 8)
        .bits(1, 1)
        .bytes();
}

struct Crafted {
    const char* name;
    // The sender's message; other: a crate of another member than the sender and the host.
    Bytes (*message)(SessionRig& rig, u32 sender, u32 host_crate, u32 other);
};

const Crafted crafted[] = {
    {"another member's crate ended at the next counter",
     [](SessionRig&, u32, u32, u32 other) { return destroyed(other, 1); }},
    {"the host's crate ended at the next counter",
     [](SessionRig&, u32, u32 host_crate, u32) { return destroyed(host_crate, 1); }},
    {"another member's crate ended at its counter",
     [](SessionRig&, u32, u32, u32 other) { return destroyed(other, 0); }},
    {"the end of an id nobody holds",
     [](SessionRig& rig, u32 sender, u32, u32) {
         return destroyed(u32(rig[sender]->own_slot()) << 12 | 0xABC, 1);
     }},
    {"another member's crate handed to the sender",
     [](SessionRig& rig, u32 sender, u32, u32 other) {
         return crate_migrated(rig, other, rig[sender].id, 1, 3, true);
     }},
    {"the host's crate handed to a peer that is no member",
     [](SessionRig& rig, u32, u32 host_crate, u32) {
         return crate_migrated(rig, host_crate, stranger, 1, 3, true);
     }},
    {"another member's crate created again as the sender's at the next counter",
     [](SessionRig& rig, u32 sender, u32, u32 other) {
         return crate_created(rig, other, rig[sender].id, 1);
     }},
};

// Each crafted message is its sender's fault: the host gives the sender up, and no member's
// holdings change.
void expect_refused(bool takeover, u32 sender, const Crafted& row) {
    Settled s(takeover);
    ASSERT_TRUE(s.rig[s.host]->in_session(s.rig[sender].id));
    u32 other = s.crates[sender == c ? d : c];
    std::vector<u32> others;
    std::map<u32, Holdings> before;
    for (u32 i : s.members) {
        if (i != sender) {
            others.push_back(i);
            before[i] = holdings(s.rig, i);
        }
    }
    ASSERT_EQ(given_up(s.rig, s.members), "");
    s.rig.send_raw(sender, s.host, row.message(s.rig, sender, s.crates[s.host], other));
    run_frames(s.rig, s.runs, 20);
    EXPECT_TRUE(s.rig[s.host].broken(s.rig[sender].id));
    for (u32 i : others) {
        SCOPED_TRACE(name_of(s.rig[i].id));
        EXPECT_EQ(difference(before[i], holdings(s.rig, i)), "");
        EXPECT_TRUE(s.rig[i]->verify());
    }
}

TEST(SettledTakeover, EveryMembersObjectMessagesAreJudgedAsByAHostThatNeverChanged) {
    for (bool takeover : {true, false}) {
        for (u32 sender : {c, d, e}) {
            for (const Crafted& row : crafted) {
                SCOPED_TRACE(std::string(takeover ? "after a takeover" : "no takeover") + ", " +
                             name_of(PeerId(0xA + sender)) + ": " + row.name);
                expect_refused(takeover, sender, row);
            }
        }
    }
}

// Relaying. Long after a takeover, C pauses for 2 s while D makes crates and ends them as fast as
// its queue takes them: what C is owed of a crate made and ended meanwhile costs nothing, as in a
// session that never changed host, so C is kept.
TEST(SettledTakeover, APausedMemberComesThroughChurnAsIfTheHostNeverChanged) {
    for (bool takeover : {true, false}) {
        SCOPED_TRACE(takeover ? "after a takeover" : "no takeover");
        Settled s(takeover);
        s.runs[c] = false;
        std::vector<u32> made;
        for (u32 f = 0; f < 40; ++f) {
            for (u32 id : made)
                s.rig[d]->destroy_game_object(id);
            made.clear();
            for (u32 k = 0; k < 400; ++k)
                made.push_back(make(s.rig, d, "crate"));
            frame(s.rig, s.runs);
        }
        for (u32 id : made)
            s.rig[d]->destroy_game_object(id);
        s.runs[c] = true;
        run_frames(s.rig, s.runs, 60);
        EXPECT_EQ(given_up(s.rig, s.members), "");
        EXPECT_EQ(s.rig[s.host]->drops().members_given_up, 0u);
        Holdings expected = owned(s.rig, s.members);
        for (u32 i : s.members)
            EXPECT_EQ(difference(expected, holdings(s.rig, i)), "") << name_of(s.rig[i].id);
    }
}

} // namespace session_settled_test
} // namespace korvalin::test
