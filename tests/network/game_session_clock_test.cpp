// The session's clock keeps time however long a session has run: started where days of frames
// leave it and stepped at a real frame rate, a minute of frames is a minute of session time, and
// everything timed by it (kept messages, interpolated fields, a takeover's window) comes when due.
#include "tests/network/game_session_fixture.h"
#include "tests/network/session_peer_ids.h"

namespace korvalin::test {
namespace {

// A mover whose fields all wait for their target time: the float glides (a change of 10 is
// under its snap threshold), the integer and the boolean change at that time.
const char* const clock_config_text = R"(
type glide float bits=16 min=-100 max=100 interpolated snap_threshold=50
type count int bits=8 min=0 interpolated snap_threshold=100
type flag bool interpolated snap_threshold=2
object mover update_rate=0.05 priority=1
field glide glide
field count count
field flag flag
)";

constexpr f64 day = 86400.0;
// Longer than a frame at either rate, so that arrival is seen to be on time and not at once.
constexpr f32 lag = 0.1f;

struct ClockCase {
    f64 start_days;
    f64 rate; // frames a second
};

struct Mover {
    f32 glide;
    i32 count;
    u8 flag;
};

Mover mover_at(SessionPeerUnderTest& peer, u32 id) {
    u32 type = 0;
    const u8* storage = peer->game_object_storage(id, &type);
    const GameObjectType& object = peer.config.object_types[type];
    Mover out{};
    std::memcpy(&out.glide, storage + object.field_offset(0), 4);
    std::memcpy(&out.count, storage + object.field_offset(1), 4);
    out.flag = storage[object.field_offset(2)];
    return out;
}

// A hosts B; C is in no session. The peers in runs step one frame of 1 / rate seconds.
struct ClockRun {
    explicit ClockRun(const ClockCase& test)
        : rig(clock_config_text, {A, B, C}), dt(f32(1.0 / test.rate)) {
        for (auto& peer : rig.peers)
            peer->session->start_clock_at(test.start_days * day);
    }
    void frame() {
        rig.ticks.advance(dt);
        for (u32 i = 0; i < 3; ++i) {
            if (runs[i])
                rig[i]->update_receive(dt, rig[i].rpc, rig[i].events_receiver);
        }
        for (u32 i = 0; i < 3; ++i) {
            if (runs[i])
                rig[i]->update_transmit();
        }
    }
    // Seconds of ticks since the tick reading given.
    f64 since(u64 ticks) const { return f64(rig.ticks.now - ticks) / 1e6; }

    SessionRig rig;
    f32 dt;
    bool runs[3] = {true, true, true};
};

TEST(GameSessionClock, KeepsTimeAfterDaysOfFrames) {
    const ClockCase cases[] = {{0, 60}, {0, 144}, {1, 60},  {1, 144},
                               {7, 60}, {7, 144}, {30, 60}, {30, 144}};
    for (const ClockCase& test : cases) {
        SCOPED_TRACE(testing::Message() << test.start_days << " days at " << test.rate << " Hz");
        ClockRun run(test);
        SessionRig& rig = run.rig;
        f64 frame = 1.0 / test.rate;
        rig[a]->set_session_id_seed(7);
        ASSERT_TRUE(rig[a]->make_game_session_host());
        rig[a]->add_peer(B);
        u32 id =
            rig[a]->create_game_object(0, rig.config->default_fields(rig.config->object_types[0]));
        for (u32 i = 0; i < 20; ++i)
            run.frame();
        ASSERT_TRUE(rig[b]->game_object_exists(id));

        // An interpolated field arrives at its target time: lag on from its receipt, less the
        // delay the connection reports, which is near 0 here.
        rig[b]->set_interpolation_lag_compensation(lag);
        Mover target{10.0f, 5, 1};
        rig[a]->set_game_object_field(id, 0, &target.glide);
        rig[a]->set_game_object_field(id, 1, &target.count);
        rig[a]->set_game_object_field(id, 2, &target.flag);
        u64 received = 0;
        f64 arrived = -1;
        for (u32 i = 0; i < 60 && arrived < 0; ++i) {
            run.frame();
            Mover now = mover_at(rig[b], id);
            if (!received && rig[b]->game_object_updated(id)) {
                received = rig.ticks.now;
                EXPECT_GT(now.glide, 0.0f);
                EXPECT_LT(now.glide, 9.0f) << "a float glides toward its target";
            }
            bool at_target =
                std::fabs(now.glide - target.glide) < 1e-3f && now.count == 5 && now.flag == 1;
            if (received && at_target) {
                arrived = run.since(received);
            } else if (received) {
                EXPECT_EQ(now.count, 0) << "an integer waits for its target time";
            }
        }
        ASSERT_NE(received, 0u);
        EXPECT_GE(arrived, lag - 2 * frame) << "every field arrives on time, not at once";
        EXPECT_LE(arrived, lag + frame);

        // The host A is lost; B takes over, with a window for what members tell it again. C, in
        // no session, keeps what B sends it, for a while.
        run.runs[a] = false;
        ASSERT_TRUE(rig[b]->migrate_game_session_host());
        ASSERT_EQ(rig[b]->members()[1].tells_again, member_at_takeover);
        u64 takeover = rig.ticks.now;
        f64 start_time = rig[c]->session_time();
        rig.send_raw(b, c, broken_connection(A));
        u64 kept = 0;
        f64 expired = -1, settled = -1;
        u32 minute = u32(60.0 * test.rate + 0.5);
        for (u32 i = 0; i < minute + 2; ++i) {
            run.frame();
            if (!kept && rig[c]->pending_sender_count() == 1)
                kept = rig.ticks.now;
            if (kept && expired < 0 && rig[c]->pending_sender_count() == 0)
                expired = run.since(kept);
            if (settled < 0 && rig[b]->members()[1].tells_again == tells_nothing_again)
                settled = run.since(takeover);
            if (i + 1 == minute) {
                EXPECT_NEAR(rig[c]->session_time() - start_time, run.since(takeover), 1e-3)
                    << "a minute of frames is a minute";
            }
        }
        ASSERT_NE(kept, 0u);
        EXPECT_GE(expired, pending_message_lifetime - 1e-6) << "a kept message expires on time";
        EXPECT_LE(expired, pending_message_lifetime + frame);
        EXPECT_EQ(rig[c]->drops().pending_expired, 1u);
        EXPECT_GE(settled, told_again_window - 1e-6) << "the takeover's window closes on time";
        EXPECT_LE(settled, told_again_window + frame);
    }
}

} // namespace
} // namespace korvalin::test
