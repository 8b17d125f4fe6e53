// A seeded soak of the game session as players on bad links make it: three to five peers on lossy
// links, some at a fraction of the frame rate, the host's queue to a member kept nearly full for
// stretches, late joiners, a member that leaves and one the host removes, the host handing objects
// between members, and sometimes the host lost and another member taking over; every member makes,
// changes and destroys its own objects every frame. After a calm end, no member still in the
// session may have given up another, and each must hold what the owners hold.
//
// By hand, to trace faults over many seeds (reports, never fails):
//   KORVALIN_SESSION_SOAK_SEEDS=300 [KORVALIN_SESSION_SOAK_MODE=0|1] [KORVALIN_SESSION_SOAK_FROM=0]
//     build/<dir>/tests/network_tests --gtest_filter='SessionSoak*'
// runs seeds 0..299 (from the one given on) in each session mode (or the one given), prints a line
// per failing seed and a count per mode. The same seed makes the same scenario in both modes.
#include "tests/network/session_links.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sstream>

namespace korvalin::test {
namespace session_soak_test {

using namespace session_link_test;

// The seeds the suite runs, in each session mode: each made members give each other up or end
// holding different objects on earlier code (races of a handover with its object's end, ends and
// handovers a lost host never passed on, a joiner the lost host never reached, a previous owner
// that wrote until it read the handover, a member's announcement to a new host crossing the end
// of its object, which the lost host had taken, an object the lost host took that the new host
// never held, an object the new host ended by another member's word or by its owner's end that
// crossed the new host's late word, its owner not told (365), an object the new host took
// unheard of its end, which a member had read (90121), an object that ended with a member
// that left, by a list the lost host passed on to some members only (300499), and an object the
// lost host took from the member that took over and ended, which the new host announced again to
// members that had read the end (2000330)), and none meets what the README says a session cannot
// promise.
const u32 suite_seeds[] = {0, 22, 25, 34, 47, 70, 82, 240, 365, 580, 10419, 90121, 300499, 2000330};
// Seeds the suite runs in the relaying mode only (without relaying they meet what the README says
// a session cannot promise): after a takeover, a joiner the new host admitted afresh missed ends
// the lost host never passed on (10021); members that read a handover to the lost host tell the
// new host, which ends the object (10050); the new host missed a handover to itself, or to a
// member (10023); a member's announcement crossed its object's end at the new host (10017); a
// member's own end told again reached the new host after the object's creation went to it, and
// the new host sent it again, so that the end that followed never reached it (800913).
const u32 relaying_seeds[] = {10017, 10021, 10023, 10050, 800913};

constexpr u32 game_frames = 200;
// Long enough for a nearly full queue to drain to a member that lost a quarter of its datagrams.
constexpr u32 calm_frames = 300;
// A peer re-asks to leave this often while it is still a member: a request to a lost host is lost.
constexpr u32 leave_interval = 40;

struct Backlog {
    u32 start, frames;
    u32 member;
    f32 fill;
};

struct Scenario {
    u32 seed;
    std::vector<PeerId> ids; // peer 0 hosts first
    std::vector<u32> joins;  // the frame from which the host admits the peer
    std::vector<u32> every;  // a peer runs one frame in every[i], from phase[i] on
    std::vector<u32> phase;
    std::vector<u32> most_objects;
    std::vector<std::vector<double>> loss; // from i to j
    std::vector<Backlog> backlogs;
    i32 leaver = -1;
    u32 leave_at = 0;
    i32 removed = -1;
    u32 remove_at = 0;
    // The host is lost at lost_at; every other peer marks it broken mark_delay[i] frames later,
    // and taker takes over once they all did.
    i32 taker = -1;
    u32 lost_at = 0;
    std::vector<u32> mark_delay;

    u32 size() const { return u32(ids.size()); }
    std::vector<u32> remaining() const {
        std::vector<u32> out;
        for (u32 i = 0; i < size(); ++i) {
            if (!(i == 0 && taker >= 0) && i32(i) != leaver && i32(i) != removed)
                out.push_back(i);
        }
        return out;
    }
    std::string describe() const;
};

struct Dice {
    explicit Dice(u32 seed) : rng(seed) {}
    u32 between(u32 low, u32 high) { return std::uniform_int_distribution<u32>(low, high)(rng); }
    double real(double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(rng);
    }
    bool chance(double p) { return real(0, 1) < p; }
    template <class T> T pick(const std::vector<T>& from) {
        return from[between(0, u32(from.size()) - 1)];
    }
    std::mt19937 rng;
};

Scenario make_scenario(u32 seed, Dice& dice) {
    Scenario s;
    s.seed = seed;
    const u32 n = dice.between(3, 5);
    const PeerId all[] = {A, B, C, D, E};
    for (u32 i = 0; i < n; ++i) {
        s.ids.push_back(all[i]);
        s.joins.push_back(i > 0 && dice.chance(0.35) ? dice.between(20, 100) : 0);
        s.every.push_back(dice.chance(0.3) ? dice.between(2, 4) : 1);
        s.phase.push_back(dice.between(0, s.every.back() - 1));
        s.most_objects.push_back(dice.between(8, 24));
        s.mark_delay.push_back(dice.between(0, 4));
    }
    s.loss.assign(n, std::vector<double>(n, 0));
    for (u32 i = 0; i < n; ++i) {
        for (u32 j = 0; j < n; ++j)
            s.loss[i][j] = i == j ? 0 : dice.real(0, 0.25);
    }
    for (u32 k = dice.between(1, 3); k > 0; --k) {
        s.backlogs.push_back({dice.between(0, game_frames - 60), dice.between(20, 60),
                              dice.between(1, n - 1), f32(dice.real(0.6, 0.81))});
    }
    // Departures leave at least two members.
    u32 left = n;
    auto candidates = [&](u32 by) {
        std::vector<u32> out;
        for (u32 i = 1; i < n; ++i) {
            if (s.joins[i] + 30 <= by && i32(i) != s.taker && i32(i) != s.leaver)
                out.push_back(i);
        }
        return out;
    };
    if (dice.chance(0.5) && left > 2) {
        s.lost_at = dice.between(60, 140);
        if (auto from = candidates(s.lost_at); !from.empty()) {
            s.taker = i32(dice.pick(from));
            --left;
        }
    }
    if (dice.chance(0.6) && left > 2) {
        s.leave_at = dice.between(40, 170);
        if (auto from = candidates(s.leave_at); !from.empty()) {
            s.leaver = i32(dice.pick(from));
            --left;
        }
    }
    if (dice.chance(0.6) && left > 2) {
        s.remove_at = dice.between(40, 170);
        if (auto from = candidates(s.remove_at); !from.empty())
            s.removed = i32(dice.pick(from));
    }
    return s;
}

std::string Scenario::describe() const {
    std::ostringstream out;
    out << name_of(ids.front()) << ".." << name_of(ids.back());
    for (u32 i = 0; i < size(); ++i) {
        if (joins[i])
            out << ", " << name_of(ids[i]) << " joins@" << joins[i];
    }
    for (u32 i = 0; i < size(); ++i) {
        if (every[i] > 1)
            out << ", " << name_of(ids[i]) << " at 1/" << every[i];
    }
    double most = 0;
    for (const auto& row : loss)
        most = std::max(most, *std::max_element(row.begin(), row.end()));
    out << ", loss<=" << u32(most * 100 + 0.5) << "%";
    for (const Backlog& backlog : backlogs) {
        out << ", backlog to " << name_of(ids[backlog.member]) << "@" << backlog.start << "+"
            << backlog.frames;
    }
    if (leaver >= 0)
        out << ", " << name_of(ids[u32(leaver)]) << " leaves@" << leave_at;
    if (removed >= 0)
        out << ", " << name_of(ids[u32(removed)]) << " removed@" << remove_at;
    return out.str();
}

// A heap's counts beyond their count are not values (a reader keeps there what it held before):
// they are cleared, so that holdings compare values alone. The type is the holder's, or with no
// holder given, the owner's.
void clear_past_counts(SessionRig& rig, Holdings& held, i32 holder = -1) {
    const u32 heap = type_index(rig, "heap");
    for (auto& [id, object] : held) {
        u32 peer = u32(holder);
        if (holder < 0) {
            for (peer = 0; peer < rig.peers.size() && rig[peer].id != object.owner; ++peer) {
            }
        }
        u32 type = 0;
        if (peer >= rig.peers.size() || !rig[peer]->game_object_storage(id, &type) || type != heap)
            continue;
        u32 offset = rig.config->object_types[type].field_offset(0);
        u32 count = 0;
        std::memcpy(&count, object.values.data() + offset, 4);
        for (u64 k = offset + 4 + 4 * u64(count); k < object.values.size(); ++k)
            object.values[k] = 0;
    }
}

// A player's frame: each of its objects may go or change, and new ones come up to its most.
void play(SessionRig& rig, u32 peer, u32 most, Dice& dice) {
    const u32 heap = type_index(rig, "heap");
    PodArray<u32> mine(default_allocator());
    rig[peer]->objects_owned_by(rig[peer].id, mine);
    u32 live = 0;
    for (u32 id : mine) {
        u32 type = 0;
        u8* storage = rig[peer]->game_object_storage(id, &type);
        if (!storage)
            continue;
        if (dice.chance(0.04)) {
            rig[peer]->destroy_game_object(id);
            continue;
        }
        ++live;
        if (!dice.chance(0.5))
            continue;
        if (type != heap) {
            set_i32(rig, peer, id, "count", i32(dice.between(0, 255)));
            if (dice.chance(0.3))
                set_i32(rig, peer, id, "flag", i32(dice.between(0, 1)));
            continue;
        }
        // The counts grow or shrink by a few; the owner keeps nothing past the count.
        const GameObjectType& heap_type = rig.config->object_types[type];
        u32 offset = heap_type.field_offset(0);
        std::vector<u8> value(storage + offset, storage + heap_type.storage_size);
        u32 count = 0;
        std::memcpy(&count, value.data(), 4);
        u32 next = u32(std::clamp(i32(count) + i32(dice.between(0, 16)) - 8, 0, 48));
        const u32 room = u32(value.size() - 4) / 4;
        for (u32 k = 0; k < room; ++k) {
            i32 element = 0;
            if (k < next)
                std::memcpy(&element, value.data() + 4 + 4 * k, 4);
            if (k < next && (k >= count || dice.chance(0.2)))
                element = i32(dice.between(0, 255));
            std::memcpy(value.data() + 4 + 4 * k, &element, 4);
        }
        std::memcpy(value.data(), &next, 4);
        rig[peer]->set_game_object_field(id, field_index(rig, type, "counts"), value.data());
    }
    for (u32 k = 0; k < 2 && live < most; ++k) {
        if (dice.chance(0.5) &&
            make(rig, peer, dice.chance(0.25) ? "heap" : "crate") != no_game_object)
            ++live;
    }
}

// The host hands one of its members' objects to another member.
void hand_over(SessionRig& rig, u32 host, Dice& dice) {
    std::vector<PeerId> members = rig[host].member_ids();
    std::vector<std::pair<u32, PeerId>> objects;
    for (PeerId owner : members) {
        PodArray<u32> ids(default_allocator());
        rig[host]->objects_owned_by(owner, ids);
        for (u32 id : ids)
            objects.push_back({id, owner});
    }
    if (objects.empty() || members.size() < 2)
        return;
    auto [id, owner] = dice.pick(objects);
    PeerId next = owner;
    while (next == owner)
        next = dice.pick(members);
    rig[host]->migrate_game_object(id, next, rig[host].events_receiver);
}

struct Outcome {
    enum Kind { passed, gave_up, holdings_differ, other } kind = passed;
    bool after_takeover = false; // the failure came once the host was lost
    std::string line;
};

Outcome soak(u32 seed, u32 mode) {
    Dice dice(seed);
    const Scenario s = make_scenario(seed, dice);
    const u32 n = s.size();
    const std::vector<u32> remaining = s.remaining();
    SessionRig rig(session_text(mode), s.ids);
    const Bytes calls = call_filler(rig);
    rig.hub.set_loss(0, seed);
    for (u32 i = 0; i < n; ++i) {
        for (u32 j = 0; j < n; ++j) {
            if (i != j)
                rig.hub.set_link_loss(s.ids[i], s.ids[j], s.loss[i][j]);
        }
    }
    rig[0]->set_session_id_seed(seed + 1);
    rig[0]->make_game_session_host();

    u32 host = 0;
    bool host_lost = false;
    i32 took_over_at = -1;
    std::set<u32> out; // peers the host is to have removed: they left, were removed, or were lost
    std::vector<bool> marked(n, false);
    std::vector<u32> next_leave_ask(n, 0);
    std::vector<bool> runs(n, true);
    FirstBreak first;

    for (u32 f = 0; f < game_frames + calm_frames; ++f) {
        const bool calm = f >= game_frames;
        if (f == game_frames) {
            for (u32 i = 0; i < n; ++i) {
                for (u32 j = 0; j < n; ++j) {
                    if (i != j && !(host_lost && (i == 0 || j == 0)))
                        rig.hub.set_link_loss(s.ids[i], s.ids[j], 0);
                }
            }
        }
        for (u32 i = 0; i < n; ++i)
            runs[i] = !(host_lost && i == 0) && (calm || (f + s.phase[i]) % s.every[i] == 0);

        if (s.taker >= 0 && f == s.lost_at) {
            host_lost = true;
            runs[0] = false;
            for (u32 i = 1; i < n; ++i) {
                rig.hub.set_link_loss(s.ids[0], s.ids[i], 1.0);
                rig.hub.set_link_loss(s.ids[i], s.ids[0], 1.0);
            }
        }
        if (host_lost && took_over_at < 0) {
            bool all_marked = true;
            for (u32 i = 1; i < n; ++i) {
                if (!marked[i] && runs[i] && f >= s.lost_at + s.mark_delay[i]) {
                    rig[i].connection.mark_broken(s.ids[0]);
                    marked[i] = true;
                }
                all_marked = all_marked && marked[i];
            }
            const u32 taker = u32(s.taker);
            if (all_marked && runs[taker] && f >= s.lost_at + 5) {
                rig[taker]->migrate_game_session_host();
                rig[taker]->remove_peer(s.ids[0], rig[taker].events_receiver);
                host = taker;
                took_over_at = i32(f);
                out.insert(0);
            }
        }

        // The host's script: it admits who is due, removes who asked to leave or is to go.
        const bool host_acts = runs[host] && !(host_lost && took_over_at < 0);
        if (host_acts) {
            SessionPeerUnderTest& h = rig[host];
            PeerId wanting[max_session_members];
            u32 asked = h->peers_wanting_to_leave(wanting, max_session_members);
            for (u32 k = 0; k < asked; ++k)
                out.insert(u32(std::find(s.ids.begin(), s.ids.end(), wanting[k]) - s.ids.begin()));
            if (s.removed >= 0 && f >= s.remove_at && h->in_session(s.ids[u32(s.removed)]))
                out.insert(u32(s.removed));
            for (u32 i = 0; i < n; ++i) {
                if (i == host)
                    continue;
                if (out.count(i))
                    h->remove_peer(s.ids[i], h.events_receiver);
                else if (s.joins[i] <= f)
                    h->add_peer(s.ids[i]);
            }
            if (!calm && dice.chance(0.15))
                hand_over(rig, host, dice);
            for (const Backlog& backlog : s.backlogs) {
                if (!calm && f >= backlog.start && f < backlog.start + backlog.frames &&
                    backlog.member != host && !out.count(backlog.member) &&
                    h->in_session(s.ids[backlog.member]))
                    top_up(rig, host, backlog.member, backlog.fill, calls);
            }
        }
        // The players' scripts.
        for (u32 i = 0; i < n; ++i) {
            if (!runs[i] || !rig[i]->in_session())
                continue;
            if (i32(i) == s.leaver && f >= s.leave_at && f >= next_leave_ask[i]) {
                rig[i]->leave();
                next_leave_ask[i] = f + leave_interval;
            }
            if (!calm)
                play(rig, i, s.most_objects[i], dice);
        }

        frame(rig, runs);
        first.check(rig, remaining, i32(f));
    }

    Outcome outcome;
    std::ostringstream line;
    line << "seed " << seed << ", mode " << mode << ": ";
    auto takeover_text = [&] {
        if (s.taker < 0)
            return std::string("no takeover");
        return "host " + name_of(s.ids[0]) + " lost@" + std::to_string(s.lost_at) + ", " +
               name_of(s.ids[u32(s.taker)]) + " took over@" + std::to_string(took_over_at);
    };
    if (first.frame >= 0) {
        outcome.kind = Outcome::gave_up;
        outcome.after_takeover = s.taker >= 0 && u32(first.frame) >= s.lost_at;
        line << first.describe();
        if (s.taker >= 0)
            line << (outcome.after_takeover ? ", after the host was lost"
                                            : ", before the takeover");
    } else {
        Holdings expected = owned(rig, remaining);
        clear_past_counts(rig, expected);
        for (u32 i : remaining) {
            Holdings held = holdings(rig, i);
            clear_past_counts(rig, held, i32(i));
            std::string differ = difference(expected, held);
            if (!differ.empty()) {
                while (differ.back() == ' ' || differ.back() == ';')
                    differ.pop_back();
                outcome.kind = Outcome::holdings_differ;
                line << "holdings differ at " << name_of(s.ids[i]) << ": " << differ;
                break;
            }
        }
        // The members that remain agree on who they are and who hosts.
        std::vector<PeerId> members;
        for (u32 i : remaining)
            members.push_back(s.ids[i]);
        for (u32 i = 0; i < remaining.size() && outcome.kind == Outcome::passed; ++i) {
            SessionPeerUnderTest& peer = rig[remaining[i]];
            std::vector<PeerId> seen = peer.member_ids();
            std::sort(seen.begin(), seen.end());
            if (!peer->verify() || seen != members || peer->game_session_host() != s.ids[host]) {
                outcome.kind = Outcome::other;
                line << "members differ: " << name_of(peer.id)
                     << (peer->verify() ? "" : " fails verify and") << " sees host "
                     << name_of(peer->game_session_host()) << " and " << seen.size() << " of "
                     << members.size() << " members";
            }
        }
    }
    if (outcome.kind == Outcome::passed)
        line << "passed";
    line << " (" << takeover_text() << ") | " << s.describe();
    outcome.line = line.str();
    return outcome;
}

std::vector<u32> modes_by_hand() {
    const char* mode = std::getenv("KORVALIN_SESSION_SOAK_MODE");
    if (mode && *mode)
        return {u32(std::atoi(mode))};
    return {0, 1};
}

TEST(SessionSoak, MembersOnBadLinksEndHoldingWhatTheOwnersHold) {
    const char* by_hand = std::getenv("KORVALIN_SESSION_SOAK_SEEDS");
    if (!by_hand || !*by_hand) {
        std::vector<std::pair<u32, u32>> runs; // seed, mode
        for (u32 mode : {0u, 1u}) {
            for (u32 seed : suite_seeds)
                runs.push_back({seed, mode});
        }
        for (u32 seed : relaying_seeds)
            runs.push_back({seed, 1});
        for (auto [seed, mode] : runs) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", session mode " + std::to_string(mode));
            Outcome outcome = soak(seed, mode);
            EXPECT_EQ(outcome.kind, Outcome::passed) << outcome.line;
        }
        return;
    }
    const u32 seeds = u32(std::strtoul(by_hand, nullptr, 10));
    const char* from_text = std::getenv("KORVALIN_SESSION_SOAK_FROM");
    const u32 from = from_text ? u32(std::strtoul(from_text, nullptr, 10)) : 0;
    for (u32 mode : modes_by_hand()) {
        u32 failed = 0, gave_up = 0, after = 0, differ = 0, other = 0;
        auto start = std::chrono::steady_clock::now();
        for (u32 seed = from; seed < from + seeds; ++seed) {
            Outcome outcome = soak(seed, mode);
            if (outcome.kind == Outcome::passed)
                continue;
            ++failed;
            gave_up += outcome.kind == Outcome::gave_up;
            after += outcome.kind == Outcome::gave_up && outcome.after_takeover;
            differ += outcome.kind == Outcome::holdings_differ;
            other += outcome.kind == Outcome::other;
            std::printf("%s\n", outcome.line.c_str());
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("mode %u: %u of %u seeds failed (gave up: %u, of them after a takeover: %u; "
                    "holdings differ: %u%s)\n",
                    mode, failed, seeds, gave_up, after, differ,
                    other ? ("; other: " + std::to_string(other)).c_str() : "");
        std::printf("mode %u: %.3f s a seed\n", mode, seeds ? seconds / seeds : 0.0);
    }
}

} // namespace session_soak_test
} // namespace korvalin::test
