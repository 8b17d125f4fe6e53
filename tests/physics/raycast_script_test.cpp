/*
 * Checks the query functions that Lua sees: raycasts, overlaps and sweeps that answer at once, and
 * raycasts and overlaps that call back later. Scripts place named cubes, query them and write what
 * they get into the Lua list `calls`, which the test compares as one string. For the later kind, a
 * script only queues the request and the callbacks run inside world->deliver_query_results(), so
 * tests look at `calls` or change the world between the two. A counting allocator follows the
 * script-side records, and teardown expects none of them to be left.
 */
#include "physics/raycast_script.h"
#include "script/math/math_tables.h"
#include "script/script_handle.h"
#include "script/script_objects.h"
#include "tests/physics/physics_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/lua_run.h"
#include "tests/support/test_allocator.h"

#include <memory>
#include <string>

namespace korvalin::test {
namespace {

// Held outside the fixture so that a test can make the world look gone to Lua by clearing it,
// while the C++ world still exists.
const void* live_world = nullptr;

// The null test comes first because live_world may itself be null, and two nulls would otherwise
// compare as a live world.
bool world_is_live(const void* object, const void*) {
    return object && object == live_world;
}

// A world with the query functions, reachable from Lua as the global `w`; `record(...)` appends
// its arguments, as text, to the global list `calls`. Everything the scripts allocated must be
// back when the environment has closed.
class RaycastScriptTest : public ActorWorldTest {
protected:
    void SetUp() override {
        ActorWorldTest::SetUp();
        lua = std::make_unique<LuaEnvironment>(default_allocator(), nullptr,
                                               LuaEnvironmentSettings{});
        // Errors raised inside callbacks have no script to return to, so they are gathered here.
        // The lambda captures nothing and gets the fixture through the user value; the message is
        // on top of the stack.
        lua->set_error_callback(
            [](LuaStack* window, u64 user) {
                reinterpret_cast<RaycastScriptTest*>(user)->errors +=
                    lua_tostring(window->L, -1) + std::string("\n");
            },
            reinterpret_cast<u64>(this));
        register_math_tables(*lua);
        register_script_object_kind(*lua, "PhysicsWorld", world_is_live, nullptr);
        // Only the raycast API gets the counting allocator; the environment uses the default one,
        // so its own memory does not disturb the block counts.
        register_raycast_script_api(*lua, script_allocator);
        live_world = world;
        push_script_object(lua->state(), "PhysicsWorld", world);
        lua_setglobal(lua->state(), "w");
        // record() counts its arguments with select('#'), so trailing nils are kept and a closest
        // miss reads `false nil nil nil nil`. A userdata is printed by its entry in `names`, which
        // is looked up when record() runs and may therefore be created after it. show_closest()
        // cuts the position and normal down to their x, and passes a miss on unchanged because
        // there are no vectors to read.
        EXPECT_EQ(run("calls = {}\n"
                      "function record(...)\n"
                      "  local n = select('#', ...)\n"
                      "  local parts = {}\n"
                      "  for i = 1, n do\n"
                      "    local v = select(i, ...)\n"
                      "    parts[i] = type(v) == 'number' and string.format('%g', v)\n"
                      "               or type(v) == 'userdata' and names[v] or tostring(v)\n"
                      "  end\n"
                      "  calls[#calls + 1] = table.concat(parts, ' ')\n"
                      "end\n"
                      "names = {}\n"
                      "function show_closest(hit, p, d, n, ...)\n"
                      "  if not hit then return record(hit, p, d, n, ...) end\n"
                      "  record(hit, Vector3.x(p), d, Vector3.x(n), ...)\n"
                      "end\n"),
                  "");
    }
    // The environment closes after the pending requests are released, since closing it collects
    // the Raycast objects scripts still held. The count is only meaningful after that.
    void TearDown() override {
        ActorWorldTest::TearDown();
        live_world = nullptr;
        release_script_raycasts();
        lua.reset();
        EXPECT_EQ(script_allocator.live_blocks, 0u);
    }

    std::string run(const std::string& source) { return run_lua(*lua, source); }
    // Passes the value through tostring, so numbers and booleans are compared as text as well.
    std::string eval(const std::string& expression) {
        return eval_lua(*lua, expression, "tostring");
    }
    // The global `calls` joined by " | ".
    std::string calls() { return eval("table.concat(calls, ' | ')"); }

    // A unit cube at x along the x axis, named in Lua as name (a global and in `names`).
    Actor* cube(const char* name, f32 x, u32 actor_flags = 0, f32 y = 0) {
        // Half extents of 0.5 plus the skin of 0.025 put the near face 0.525 before the centre;
        // the distances expected below come from that.
        ActorShapeDescription shape = box_shape({0.5f, 0.5f, 0.5f});
        Actor* actor = create({shape}, actor_flags, translation(x, y, 0));
        push_script_record(lua->state(), actor);
        lua_setglobal(lua->state(), name);
        // The key is the handle itself, so a script can look up the name of an actor that a query
        // returned.
        EXPECT_EQ(run(std::string("names[") + name + "] = '" + name + "'"), "");
        return actor;
    }

    // Declared before `lua` so that it is destroyed after it: closing the environment still frees
    // blocks through this allocator.
    TestAllocator script_allocator{"script"};
    std::unique_ptr<LuaEnvironment> lua;
    std::string errors;
};

// A closest ray returns a flag, position, distance, normal and actor; 'any' returns the flag
// alone; 'all' returns a list whose entries hold the same values without the flag, so h[4] is the
// actor.
TEST_F(RaycastScriptTest, ImmediateRaycastGivesEachModesValues) {
    cube("near", 2);
    cube("far", 5);
    // The ray of length 1 ends before the near face at 1.475 and gives false. A zero direction, a
    // negative length and a NaN length return no values at all, which select('#') shows as 0,
    // unlike a miss with its false and nils. 'all' without hits gives nil, here because both cubes
    // are static, and an unknown filter name still lets the ray hit.
    EXPECT_EQ(run("local o, x = Vector3(0, 0, 0), Vector3(1, 0, 0)\n"
                  "show_closest(PhysicsWorld.immediate_raycast(w, o, x))\n"
                  "record(PhysicsWorld.immediate_raycast(w, o, x, 'any'))\n"
                  "record(PhysicsWorld.immediate_raycast(w, o, x, 1, 'any'))\n"
                  "local all = PhysicsWorld.immediate_raycast(w, o, x, math.huge, 'all')\n"
                  "for _, h in ipairs(all) do record(Vector3.x(h[1]), h[2], h[4]) end\n"
                  "record(select('#', PhysicsWorld.immediate_raycast(w, o, Vector3(0, 0, 0))))\n"
                  "record(select('#', PhysicsWorld.immediate_raycast(w, o, x, -1)))\n"
                  "record(select('#', PhysicsWorld.immediate_raycast(w, o, x, 0 / 0)))\n"
                  "show_closest(PhysicsWorld.immediate_raycast(w, o, Vector3(0, 1, 0)))\n"
                  "record(PhysicsWorld.immediate_raycast(w, o, x, 'all', 'types', 'dynamics'))\n"
                  "record(PhysicsWorld.immediate_raycast(w, o, x, 'any', 'collision_filter',\n"
                  "                                      'no such filter'))\n"),
              "");
    // The near face is at 1.5, less the skin.
    EXPECT_EQ(calls(), "true 1.475 1.475 -1 near | true | false | 1.475 1.475 near | "
                       "4.475 4.475 far | 0 | 0 | 0 | false nil nil nil nil | nil | true");
}

// Positions count the world as argument 1: in overlap(w, print, 'position', 3) the callback is 2,
// the option 3 and its wrong value 4. Expected messages stop after the number, so the rest of the
// wording is free.
TEST_F(RaycastScriptTest, QueryArgumentsAreCheckedWithTheFunctionsName) {
    struct Case {
        const char* call;
        const char* message;
    };
    const Case cases[] = {
        {"PhysicsWorld.immediate_raycast(nil, Vector3(0, 0, 0), Vector3(1, 0, 0))",
         "PhysicsWorld.immediate_raycast: argument 1"},
        {"PhysicsWorld.immediate_raycast(w, {}, Vector3(1, 0, 0))",
         "PhysicsWorld.immediate_raycast: argument 2"},
        {"PhysicsWorld.make_raycast(w, 'not a function')", "PhysicsWorld.make_raycast: argument 2"},
        {"Raycast.cast({}, Vector3(0, 0, 0), Vector3(1, 0, 0))", "Raycast.cast: argument 1"},
        {"PhysicsWorld.overlap(w, print, 'position', 3)", "PhysicsWorld.overlap: argument 4"},
        {"PhysicsWorld.immediate_overlap(w, 'collision_filter', 5)",
         "PhysicsWorld.immediate_overlap: argument 3"},
        {"PhysicsWorld.linear_obb_sweep(w, Vector3(0, 0, 0), Vector3(1, 0, 0), "
         "Vector3(1, 1, 1), Vector3(0, 0, 0), 1)",
         "PhysicsWorld.linear_obb_sweep: argument 5"},
        {"PhysicsWorld.linear_sphere_sweep(5)", "PhysicsWorld.linear_sphere_sweep: argument 1"},
    };
    // The call is repeated only to show its actual error when the expected text is not in it.
    for (const Case& c : cases)
        EXPECT_NE(run(c.call).find(c.message), std::string::npos) << c.call << ": " << run(c.call);
}

TEST_F(RaycastScriptTest, ImmediateOverlapReadsShapePoseSizeAndTypes) {
    // The static cube's lower face is at y = 7 - 0.525 = 6.475. The box centred at y = 5 with half
    // length 2 reaches 7 once turned, but only 5.1 unturned.
    cube("above", 0, 0, 7);
    // The dynamic cube's near face is at x = 3 - 0.525 = 2.475, so a sphere of radius 2 at the
    // origin misses it and one of 2.6 finds it.
    cube("body", 3, actor_template_dynamic, 0);
    // A box long along x, turned a quarter about z, reaches `above` only where rotation and
    // position both hold.
    EXPECT_EQ(
        run("local q = Quaternion.axis_angle(Vector3(0, 0, 1), math.pi / 2)\n"
            "local p, size = Vector3(0, 5, 0), Vector3(2, 0.1, 0.1)\n"
            "local function count(...)\n"
            "  local t = PhysicsWorld.immediate_overlap(w, 'shape', 'oobb', 'size', size, ...)\n"
            "  return #t\n"
            "end\n"
            "record(count('rotation', q, 'position', p))\n"
            "record(count('position', p, 'rotation', q))\n"
            "record(count('position', p))\n"
            "record(count('rotation', q, 'position', p, 'pose', Matrix4x4.identity()))\n"
            "record(PhysicsWorld.immediate_overlap(w, 'shape', 'sphere', 'size', 2, 'any'))\n"
            "record(PhysicsWorld.immediate_overlap(w, 'shape', 'sphere', 'size', 2.6, 'any'))\n"
            "local t = PhysicsWorld.immediate_overlap(w, 'size', Vector3(3, 8, 1))\n"
            "record(#t)\n"
            "t = PhysicsWorld.immediate_overlap(w, 'size', 8, 'types', 'statics', 'shape')\n"
            "record(#t, t[1])\n"
            "t = PhysicsWorld.immediate_overlap(w, 'size', 8, 'types', 'static')\n"
            "record(#t)\n"),
        "");
    // The fourth count is 0 because a later 'pose' replaces the rotation and position given before
    // it. The last three show that 'statics' narrows the search to one cube, that a trailing
    // 'shape' without a value is accepted, and that the unknown word 'static' leaves both kinds
    // in.
    EXPECT_EQ(calls(), "1 | 1 | 0 | 0 | nil | body | 2 | 1 above | 2");
}

// The number after the radius limits the hits, and the nearest are kept. A sweep of no length
// gives an empty list, printed as `0 `, while a sweep that meets nothing gives nil.
TEST_F(RaycastScriptTest, SweepsGiveTheNearestHitsInOrder) {
    // Neither the order of creation nor the names follow the distance, so b, d, e can only come
    // out in that order if the hits are sorted.
    for (auto [name, x] : {std::pair{"a", 8.0f}, {"b", 2.0f}, {"c", 10.0f}, {"d", 4.0f},
                           {"e", 6.0f}})
        cube(name, x);
    LogCapture log;
    // The sphere meets b at 2 - 0.525 - 0.25 = 1.225, printed as 1.2. The capsule's half length of
    // 1 includes its cap, so it reaches 1 ahead instead of 0.25 and meets b at 0.475, printed as
    // 0.5.
    EXPECT_EQ(
        run("local o, to = Vector3(0, 0, 0), Vector3(20, 0, 0)\n"
            "local function list(t)\n"
            "  if not t then return record(nil) end\n"
            "  local parts = {}\n"
            "  for i, h in ipairs(t) do\n"
            "    parts[i] = names[h.actor] .. string.format('@%.1f', h.distance)\n"
            "      .. string.format('/%.0f', Vector3.x(h.normal))\n"
            "  end\n"
            "  record(#t, table.concat(parts, ','))\n"
            "end\n"
            "list(PhysicsWorld.linear_sphere_sweep(w, o, to, 0.25, 2))\n"
            "list(PhysicsWorld.linear_sphere_sweep(w, o, to, 0.25, 1))\n"
            "list(PhysicsWorld.linear_sphere_sweep(w, o, o, 0.25, 5))\n"
            "list(PhysicsWorld.linear_sphere_sweep(w, o, Vector3(-20, 0, 0), 0.25, 5))\n"
            "list(PhysicsWorld.linear_capsule_sweep(w, o, to, 0.25, 3))\n"
            "local q = Quaternion.identity()\n"
            "list(PhysicsWorld.linear_capsule_sweep(w, o, to, q, 0.25, 1, 1))\n"
            "list(PhysicsWorld.linear_obb_sweep(w, o, to, Vector3(0.25, 0.25, 0.25), q, 1))\n"),
        "");
    // A capsule along x, of half length 1, meets b one 0.75 sooner than a sphere.
    EXPECT_EQ(calls(), "2 b@1.2/-1,d@3.2/-1 | 1 b@1.2/-1 | 0  | nil | 3 b@1.2/-1,d@3.2/-1,"
                       "e@5.2/-1 | 1 b@0.5/-1 | 1 b@1.2/-1");
    // The short form of the capsule call still answers, with the same hits as the sphere sweep,
    // and says so in the log.
    EXPECT_TRUE(log.contains("PhysicsWorld.linear_capsule_sweep() called without rotation and "
                             "half_height. Use PhysicsWorld.linear_sphere_sweep() for swept "
                             "sphere tests."));
}

TEST_F(RaycastScriptTest, SweepOptionsTypesAndInitialOverlap) {
    // The sweep runs from the centre of the static cube at y = -3 to the centre of the dynamic one
    // at y = 3, so one is overlapped at the start and the other is met on the way.
    cube("body", 0, actor_template_dynamic, 3);
    cube("inside", 0, 0, -3);
    EXPECT_EQ(
        run("local function names_of(t)\n"
            "  if not t then return 'nil' end\n"
            "  local parts = {}\n"
            "  for i, h in ipairs(t) do parts[i] = names[h.actor] end\n"
            "  return table.concat(parts, ',')\n"
            "end\n"
            "local from, to = Vector3(0, -3, 0), Vector3(0, 3, 0)\n"
            "local function sweep(...)\n"
            "  return names_of(PhysicsWorld.linear_sphere_sweep(w, from, to, 0.25, 5, ...))\n"
            "end\n"
            "record(sweep())\n"
            "record(sweep('types', 'statics'))\n"
            "record(sweep('report_initial_overlap', 'types', 'statics'))\n"
            "record(sweep('report_initial_overlap', true, 'types', 'statics'))\n"),
        "");
    // The sweep starts inside `inside`: only reported with report_initial_overlap, whose value
    // swallows a following "types".
    EXPECT_EQ(calls(), "body | nil | inside,body | inside");
}

// The cubes are made out of order again, to show that 'all' sorts by distance before its callback
// sees the hits.
TEST_F(RaycastScriptTest, RaycastCallbacksRunAtDeliveryInOrderWithTheirUserValues) {
    cube("c3", 3);
    cube("c1", 1);
    cube("c2", 2);
    // Seven casts are made but five callbacks follow: the zero direction and the zero length, with
    // values 3 and 4, queue nothing. Of 'closest' and 'any' the later mode holds, as the lone
    // `true 2` shows. Dropping the three Raycasts and collecting twice must not lose them while
    // casts are pending.
    EXPECT_EQ(
        run("local x = Vector3(1, 0, 0)\n"
            "local function o() return Vector3(-1, 0, 0) end\n"
            "local all = PhysicsWorld.make_raycast(w, function(hits, value)\n"
            "  if not hits then return record('all', hits, value) end\n"
            "  local parts = {}\n"
            "  for i, h in ipairs(hits) do parts[i] = names[h[4]] end\n"
            "  record('all', table.concat(parts, ','), value)\n"
            "end, 'all')\n"
            "Raycast.cast(all, o(), x, 100, 7)\n"
            "Raycast.cast(all, o(), Vector3(0, 1, 0), 100, 8)\n"
            "local closest = PhysicsWorld.make_raycast(w, show_closest)\n"
            "Raycast.cast(closest, o(), x)\n"
            "Raycast.cast(closest, o(), x, 0.5)\n"
            "local any = PhysicsWorld.make_raycast(w, record, 'closest', 'any', 'types', 'both')\n"
            "Raycast.cast(any, o(), x, 100, 2)\n"
            "Raycast.cast(any, o(), Vector3(0, 0, 0), 100, 3)\n"
            "Raycast.cast(any, o(), x, 0, 4)\n"
            "all, closest, any = nil\n"
            "collectgarbage()\n"
            "collectgarbage()\n"),
        "");
    // Casting alone calls nothing; results wait for the delivery. A cast without a user value then
    // reports -1.
    EXPECT_EQ(calls(), "");
    world->deliver_query_results();
    EXPECT_EQ(calls(), "all c1,c2,c3 7 | all nil 8 | true 0.475 1.475 -1 c1 -1 | "
                       "false nil nil nil nil -1 | true 2");
    // Delivered results are gone from the queue, so a second delivery must add nothing to the five
    // calls.
    world->deliver_query_results();
    EXPECT_EQ(eval("#calls"), "5");
    EXPECT_EQ(errors, "");
}

// A Raycast that is only referenced while casts are pending goes with the collector once they are
// delivered; one released by a script with casts pending no longer calls back.
TEST_F(RaycastScriptTest, RaycastRecordsLiveExactlyAsLongAsTheyAreNeeded) {
    cube("c1", 1);
    // Three lifetimes side by side: `r` loses its last script reference with a cast pending,
    // `gone` is finalized by hand with a cast pending and then refuses new ones, and `kept` stays
    // reachable as a global.
    EXPECT_EQ(run("local r = PhysicsWorld.make_raycast(w, show_closest)\n"
                  "Raycast.cast(r, Vector3(0, 0, 0), Vector3(1, 0, 0), 10, 1)\n"
                  "r = nil\n"
                  "local gone = PhysicsWorld.make_raycast(w, record)\n"
                  "Raycast.cast(gone, Vector3(0, 0, 0), Vector3(1, 0, 0), 10, 2)\n"
                  "Raycast.__gc(gone)\n"
                  "assert(not pcall(Raycast.cast, gone, Vector3(0, 0, 0), Vector3(1, 0, 0)))\n"
                  "kept = PhysicsWorld.make_raycast(w, record, 'any')\n"
                  "Raycast.cast(kept, Vector3(0, 0, 0), Vector3(1, 0, 0), 10, 3)\n"),
              "");
    // Taken while the casts are pending. After delivery and a full collection two blocks fewer may
    // remain, and `kept` must still work.
    u64 blocks = script_allocator.live_blocks;
    world->deliver_query_results();
    EXPECT_EQ(calls(), "true 0.475 0.475 -1 c1 1 | true 3");
    // The collection has to follow the delivery, because until then the pending cast keeps `r`
    // alive.
    lua->full_collect();
    EXPECT_EQ(script_allocator.live_blocks, blocks - 2);
    // Once its world is gone a Raycast refuses to cast.
    live_world = nullptr;
    // `kept` itself is still valid, so the refusal comes from the liveness check on its world.
    EXPECT_NE(run("Raycast.cast(kept, Vector3(0, 0, 0), Vector3(1, 0, 0))")
                  .find("Raycast.cast: the raycast's PhysicsWorld no longer exists"),
              std::string::npos);
}

// Checks what overlap callbacks receive when an actor has died since the request, when tables are
// shared and when the callback itself fails.
TEST_F(RaycastScriptTest, OverlapCallbacksGetResolvingActorsAndShareTheGlobalTable) {
    cube("a", 0);
    cube("b", 3);
    Actor* doomed = cube("doomed", 6);
    // The first box reaches x = 7 and so covers all three cubes. Size 1 stops before b, whose near
    // face is at 2.475, and size 4 includes it. An 'any' overlap that finds nothing calls back
    // without arguments, which leaves the empty entry between the bars.
    EXPECT_EQ(run("local function keep(t)\n"
                  "  local parts = {}\n"
                  "  for i, v in ipairs(t) do parts[i] = names[v] end\n"
                  "  table.sort(parts)\n"
                  "  record(#t, table.concat(parts, ','))\n"
                  "  tables = tables or {}\n"
                  "  tables[#tables + 1] = t\n"
                  "end\n"
                  "local far = Vector3(0, 50, 0)\n"
                  "handle = PhysicsWorld.overlap(w, keep, 'size', Vector3(7, 1, 1))\n"
                  "PhysicsWorld.overlap(w, keep, 'size', 1, 'use_global_table')\n"
                  "PhysicsWorld.overlap(w, keep, 'size', 4, 'use_global_table')\n"
                  "PhysicsWorld.overlap(w, record, 'position', far, 'any')\n"
                  "PhysicsWorld.overlap(w, record, 'position', Vector3(3, 0, 0), 'any')\n"
                  "PhysicsWorld.overlap(w, function() error('boom') end)\n"),
              "");
    EXPECT_EQ(eval("type(handle)"), "userdata");
    // The actor dies between request and delivery, so the first callback gets two actors rather
    // than a handle that no longer resolves.
    world->destroy_actor(doomed);
    // The fixture's own list must forget the actor too, as the world has already destroyed it.
    std::erase(made, doomed);
    u64 blocks = script_allocator.live_blocks;
    world->deliver_query_results();
    EXPECT_EQ(calls(), "2 a,b | 1 a | 2 a,b |  | b");
    // Both requests with use_global_table received one table, refilled for each: it held one actor
    // at the second callback and two at the third. The first request had a table of its own.
    EXPECT_EQ(eval("tables[2] == tables[3] and tables[1] ~= tables[2] and #tables[3]"), "2");
    // The error raised in the callback ends up in the environment's error callback.
    EXPECT_NE(errors.find("boom"), std::string::npos);
    // Every request is freed, the failed one included.
    EXPECT_EQ(script_allocator.live_blocks, blocks - 6);
}

// Releasing drops requests that the world has still queued, so the delivery that follows must not
// reach a callback. Teardown releases a second time, and there the block count also covers `kept`.
TEST_F(RaycastScriptTest, ShutdownFreesPendingRequestsAndLaterDeliveriesCallNothing) {
    cube("a", 0);
    EXPECT_EQ(run("PhysicsWorld.overlap(w, record)\n"
                  "PhysicsWorld.overlap(w, record, 'use_global_table')\n"
                  "kept = PhysicsWorld.make_raycast(w, record)\n"
                  "Raycast.cast(kept, Vector3(-3, 0, 0), Vector3(1, 0, 0))\n"),
              "");
    release_script_raycasts();
    world->deliver_query_results();
    EXPECT_EQ(calls(), "");
}

} // namespace
} // namespace korvalin::test
