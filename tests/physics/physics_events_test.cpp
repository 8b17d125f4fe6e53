/*
 * Drives the physics event callback by hand with made-up PhysX reports and checks the records that
 * land in the world's event stream. The contact, trigger and wake tests build actors through the
 * fixture, call the callback directly, drain the stream with take_records and decode the payloads
 * with payload_of. Reports add up in the stream until drained, so a leftover record would be
 * counted in the next check. The last two tests cover actor references and the Lua ActorBox, which
 * must both stop giving an actor once it is destroyed, even when a new actor takes over the same
 * address.
 */
#include "physics/actor_box_script.h"
#include "physics/physics_event_callback.h"
#include "physics/physics_events.h"
#include "platform/physx/rigid_actor.h"
#include "script/script_handle.h"
#include "tests/physics/physics_fixture.h"
#include "tests/support/lua_run.h"

#include <cstring>
#include <vector>

namespace korvalin::test {
namespace {

// One stream record copied out whole, so that it outlives the clearing of the stream it came from.
struct Record {
    u32 type;
    std::vector<u8> payload;
};

// Drains the stream as it reads it: a call returns just what was written since the one before.
// Tests also call it for that effect alone, to start from an empty stream.
std::vector<Record> take_records(PhysxWorld& world) {
    std::vector<Record> records;
    PodArray<u8>& bytes = world.events().bytes;
    for_each_event_record(bytes.data(), bytes.size(), [&](u32 type, const u8* record, u32 size) {
        // The walker passes the start of the record, header included, while size counts the
        // payload alone, so both ends of the copy are measured from past the header.
        const u8* payload = record + EventStream::header_bytes;
        records.push_back({type, std::vector<u8>(payload, payload + size)});
    });
    bytes.resize(0);
    return records;
}

// T must be the struct the record's type stands for; the size check catches a layout that differs.
// Copying the bytes into a real T avoids relying on the alignment of the byte vector.
template <class T> T payload_of(const Record& record) {
    T value;
    EXPECT_EQ(record.payload.size(), sizeof value);
    std::memcpy(&value, record.payload.data(), sizeof value);
    return value;
}

class PhysicsEventsTest : public ActorWorldTest {
protected:
    // A dynamic actor with the given contact and trigger ids (begin/enter, persist/leave,
    // end/stay).
    Actor* with_ids(std::array<i32, 3> contact, std::array<i32, 3> trigger, u32 flag_word = 0) {
        // The flag word goes in twice: into the shape's own description and, through create, into
        // the flag source that serves the whole actor.
        Actor* actor =
            create({sphere_shape(0.5f, flag_word)}, dynamic, Matrix4x4::identity(), flag_word);
        // The ids are set on the finished actor because actor_description starts all six at -1.
        for (int i = 0; i < 3; ++i) {
            actor->contact_events[i] = contact[i];
            actor->trigger_events[i] = trigger[i];
        }
        return actor;
    }
    PhysicsEventCallback& callback() { return *world->event_callback(); }
};

// An id of -1 asks for no record of that kind.
constexpr std::array<i32, 3> none = {-1, -1, -1};
constexpr std::array<i32, 3> all = {1, 2, 3};

TEST_F(PhysicsEventsTest, ContactReportsWriteRecordsOnlyForTheIdsAndTouchesTheyCarry) {
    // Only a asks for contact records. A report on a and b therefore writes because of a's ids
    // alone, and one on b and quiet has no id to write for.
    Actor* a = with_ids(all, none);
    Actor* b = with_ids(none, none);
    Actor* quiet = with_ids(none, none);
    world->update(1.0f / 60.0f); // a step of 1/60 s, for the forces
    // Drops whatever the update wrote, so that the first case counts only its own records.
    take_records(*world);

    // The deeper point of two is the pair's; its impulse over the step is the force.
    physx::ContactPairPoint points[2] = {{{1, 2, 3}, -0.02f, {0, 0, 1}, {0, 0, 1}},
                                         {{4, 5, 6}, 0.01f, {0, 1, 0}, {0, 0, 2}}};
    const physx::PairFlags found = physx::pair_flag_notify_touch_found,
                           persists = physx::pair_flag_notify_touch_persists,
                           lost = physx::pair_flag_notify_touch_lost;
    // The events word speaks of the two shapes, these flags of the two actors. A begin needs both
    // touch found and first touch, an end both touch lost and last touch; the cases with just one
    // of the two expect no record.
    const u16 first = physx::contact_pair_actor_pair_has_first_touch,
              last = physx::contact_pair_actor_pair_lost_touch;
    const struct {
        const char* name;
        Actor* other;
        physx::PairFlags events;
        u16 flags;
        u16 header_flags;
        u16 point_count;
        // The kinds expected, in the order they are written; empty when the report must leave no
        // trace.
        std::vector<u32> kinds;
    } cases[] = {
        {"no ids on either actor", quiet, found | persists, first, 0, 2, {}},
        {"begin and persist in one report", b, found | persists, first, 0, 2, {0, 1}},
        {"found but not the actor pair's first touch", b, found, 0, 0, 2, {}},
        {"end without points", b, lost, last, 0, 0, {2}},
        {"lost but not the actor pair's last touch", b, lost, 0, 0, 0, {}},
        {"a deleted shape", b, found, first | physx::contact_pair_deleted_shape_1, 0, 2, {}},
        {"a deleted actor", b, found, first, physx::contact_pair_header_deleted_actor_0, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Since a carries every id, the case without ids has to leave it out and pair b with
        // quiet.
        Actor* pair_b = c.other == quiet ? quiet : b;
        Actor* pair_a = c.other == quiet ? b : a;
        // Deleted actors are marked in the header and deleted shapes in the pair, two separate
        // flag words. Either mark must suppress the record even though touch found and first touch
        // are both set.
        physx::ContactPairHeader header{{pair_a->physx_actor, pair_b->physx_actor}, c.header_flags};
        physx::ContactPair pair{
            {shape_of(*pair_a, 0), shape_of(*pair_b, 0)}, points, c.point_count, c.flags, c.events};
        callback().on_contact(header, &pair, 1);
        std::vector<Record> records = take_records(*world);
        // Stops here on a mismatch, as the loop below indexes the expected kinds by record.
        ASSERT_EQ(records.size(), c.kinds.size());
        for (size_t i = 0; i < records.size(); ++i) {
            ContactEvent contact = payload_of<ContactEvent>(records[i]);
            EXPECT_EQ(records[i].type, ContactEvent::type);
            EXPECT_EQ(contact.kind, c.kinds[i]);
            EXPECT_EQ(resolve_actor_reference(contact.actor_a), pair_a);
            EXPECT_EQ(resolve_actor_reference(contact.actor_b), pair_b);
            // An end arrives without points, so its record holds fixed values: zero position and
            // force, and a normal along +z.
            if (contact.kind == contact_end) {
                EXPECT_EQ(contact.position.x, 0.0f);
                EXPECT_EQ(contact.normal.z, 1.0f);
                EXPECT_EQ(contact.force.z, 0.0f);
            } else {
                // These are the values of points[1], whose separation of 0.01 is the greater of
                // the two. Its impulse of 2 along z over a step of 1/60 s gives 2 * 60 = 120.
                // Normal and impulse point along different axes, so mixing them up would show.
                EXPECT_EQ(contact.position.x, 4.0f);
                EXPECT_EQ(contact.separation, 0.01f);
                EXPECT_EQ(contact.normal.y, 1.0f);
                EXPECT_NEAR(contact.force.z, 120.0f, 1e-3f);
            }
            // The record's padding is zero, as are its references'.
            EXPECT_EQ(contact.padding, 0u);
        }
    }
}

TEST_F(PhysicsEventsTest, TriggerReportsWriteForTheTriggerAndForATriggerOnTheOtherSide) {
    // The missing third id is what keeps the stay case empty. other_volume asks for enter alone,
    // and ball is neither a trigger nor has ids.
    Actor* volume = with_ids(none, {10, 11, -1}, shape_template_trigger);
    Actor* other_volume = with_ids(none, {20, -1, -1}, shape_template_trigger);
    Actor* ball = with_ids(none, none);
    const struct {
        const char* name;
        Actor* other;
        physx::PairFlags status;
        u8 flags;
        std::vector<std::pair<Actor*, u32>> records; // trigger, kind
    } cases[] = {
        {"enter", ball, physx::pair_flag_notify_touch_found, 0, {{volume, trigger_enter}}},
        {"leave", ball, physx::pair_flag_notify_touch_lost, 0, {{volume, trigger_leave}}},
        {"stay without an id", ball, physx::pair_flag_notify_touch_persists, 0, {}},
        {"two triggers: both ways round",
         other_volume,
         physx::pair_flag_notify_touch_found,
         0,
         {{volume, trigger_enter}, {other_volume, trigger_enter}}},
        {"a removed shape",
         ball,
         physx::pair_flag_notify_touch_found,
         physx::trigger_pair_removed_shape_other,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // volume is on the trigger side in every case. With other_volume opposite, this one pair
        // must still yield two records, one from each trigger's point of view.
        physx::TriggerPair pair{shape_of(*volume, 0),
                                volume->physx_actor,
                                shape_of(*c.other, 0),
                                c.other->physx_actor,
                                c.status,
                                c.flags};
        callback().on_trigger(&pair, 1);
        std::vector<Record> records = take_records(*world);
        ASSERT_EQ(records.size(), c.records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            TriggerEvent trigger = payload_of<TriggerEvent>(records[i]);
            // In the second record of the two-trigger case the roles are swapped, so volume
            // becomes the other actor.
            Actor* expected_other = c.records[i].first == volume ? c.other : volume;
            EXPECT_EQ(resolve_actor_reference(trigger.trigger), c.records[i].first);
            EXPECT_EQ(resolve_actor_reference(trigger.other), expected_other);
            EXPECT_EQ(trigger.kind, c.records[i].second);
        }
    }
}

TEST_F(PhysicsEventsTest, WakesKeepTheAwakeListAndPostForDynamicBodiesOnly) {
    Actor* body = with_ids(none, none);
    Actor* moved = create({sphere_shape(0.5f)}, actor_template_dynamic | actor_template_kinematic);
    take_records(*world);
    physx::RigidActor* woken[] = {body->physx_actor, moved->physx_actor};

    // The body is in the awake list from its creation, before any wake is reported.
    ASSERT_NE(body->dynamic_index, -1);
    // Waking a listed body must post its event without listing it twice, hence the list size of 1
    // below.
    callback().on_wake(woken, 2);
    std::vector<Record> records = take_records(*world);
    ASSERT_EQ(records.size(), 1u) << "listed already, still posted; kinematic: nothing";
    EXPECT_EQ(resolve_actor_reference(payload_of<WakeEvent>(records[0]).actor), body);
    EXPECT_EQ(world->dynamic_actors().size(), 1u);

    callback().on_sleep(woken, 2);
    EXPECT_EQ(body->dynamic_index, -1);
    EXPECT_TRUE(world->dynamic_actors().empty());
    EXPECT_TRUE(take_records(*world).empty()) << "sleep writes nothing";
    // The count of 1 passes the body alone. The list was emptied by the sleep, so the body comes
    // back at index 0.
    callback().on_wake(woken, 1);
    EXPECT_EQ(body->dynamic_index, 0);
}

TEST_F(PhysicsEventsTest, AReferenceStopsResolvingWhenItsActorGoesEvenIfTheRecordIsReused) {
    // Made with the free function, not the fixture's create, because the test destroys it itself
    // and TearDown would otherwise destroy it again.
    Actor* first = create_actor(*world, {sphere_shape(0.5f)}, dynamic);
    ActorReference a = make_actor_reference(world->actor_pool(), first);
    ActorReference again = make_actor_reference(world->actor_pool(), first);
    EXPECT_EQ(a.serial, again.serial) << "the counter moves on the first reference only";
    EXPECT_EQ(resolve_actor_reference({nullptr, -1}), nullptr);
    world->destroy_actor(first);
    EXPECT_EQ(resolve_actor_reference(a), nullptr);
    Actor* second = create({sphere_shape(0.5f)}, dynamic);
    ASSERT_EQ(second, first) << "the record is reused";
    // The pointer in a is valid again and names a live actor; only the serial can tell that it was
    // made for the earlier one.
    EXPECT_EQ(resolve_actor_reference(a), nullptr);
    ActorReference b = make_actor_reference(world->actor_pool(), second);
    EXPECT_EQ(resolve_actor_reference(b), second);
    EXPECT_NE(b.serial, a.serial);
}

TEST_F(PhysicsEventsTest, ActorBoxesKeepActorsAcrossFramesInLua) {
    LuaEnvironment lua(default_allocator(), nullptr, LuaEnvironmentSettings{});
    register_actor_box_script_api(lua);
    lua_State* L = lua.state();
    // Kept out of the fixture's list, as it is destroyed by hand below.
    Actor* actor = create_actor(*world, {sphere_shape(0.5f)}, dynamic);
    push_script_record(L, actor);
    lua_setglobal(L, "actor");
    // An empty string from run_lua means that every assert held. Storing without an actor empties
    // a box, and unboxing an empty box returns no values at all, which select('#') tells apart
    // from a returned nil.
    ASSERT_EQ(run_lua(lua, "kept = ActorBox(actor)\n"
                           "assert(ActorBox.unbox(kept) == actor)\n"
                           "local empty = ActorBox()\n"
                           "assert(empty:unbox() == nil and ActorBox(nil):unbox() == nil)\n"
                           "ActorBox.store(empty, actor)\n"
                           "assert(empty:unbox() == actor)\n"
                           "ActorBox.store(empty)\n"
                           "assert(select('#', empty:unbox()) == 0)\n"),
              "");

    world->destroy_actor(actor);
    Actor* reused = create({sphere_shape(0.5f)}, dynamic);
    // Without the same address the next script would not show that kept tells the old actor from
    // the new one.
    ASSERT_EQ(reused, actor);
    push_script_record(L, reused);
    lua_setglobal(L, "reused");
    EXPECT_EQ(run_lua(lua, "assert(kept:unbox() == nil)\n"
                           "assert(ActorBox(reused):unbox() == reused)\n"),
              "");

    // Lua passes the called table itself as the first argument of __call, so the 5 in ActorBox(5)
    // is reported as argument 2.
    const struct {
        const char* call;
        const char* message;
    } refused[] = {
        {"ActorBox(5)", "ActorBox.__call: argument 2 must be an actor or nothing."},
        {"ActorBox.store(kept, 'actor')", "ActorBox.store: argument 2 must be an actor"},
        {"ActorBox.store({}, reused)", "ActorBox.store: argument 1 must be an ActorBox."},
        {"ActorBox.unbox(5)", "ActorBox.unbox: argument 1 must be an ActorBox."},
        {"ActorBox.unbox(reused)", "ActorBox.unbox: argument 1 must be an ActorBox."},
    };
    for (const auto& r : refused)
        EXPECT_NE(run_lua(lua, r.call).find(r.message), std::string::npos) << r.call;
}

} // namespace
} // namespace korvalin::test
