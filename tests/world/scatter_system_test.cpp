#include "render_objects/render_objects_script_api.h"
#include "render_objects/scatter_grid.h"
#include "render_objects/scatter_system.h"
#include "script/math/math_tables.h"
#include "script/script_objects.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/log_capture.h"
#include "tests/support/lua_run.h"
#include "tools/data_writer/scatter_writer.h"
#include "world/unit_pool.h"
#include "world/world_owners.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin::test {
namespace {

constexpr Quaternion identity_rotation{0, 0, 0, 1};

BrushSettings brush(f32 spawn_distance, i32 method = scatter_fade_pop, i32 pool_size = -1) {
    BrushSettings settings;
    settings.unit = IdHash64("units/rock").id;
    settings.spawn_distance = spawn_distance;
    settings.unspawn_distance = spawn_distance * 1.5f;
    settings.fade_method = method;
    if (method == scatter_fade_slide_z)
        settings.fade_from = -2.0f;
    if (method == scatter_fade_scale)
        settings.fade_to = 1.0f;
    settings.pool_size = pool_size;
    return settings;
}

// A world with the unit "units/rock" and its scatter system, and a Lua environment with the math
// tables, the ScatterSystem table and the global "scatter", the system as World.scatter_system
// hands it out.
class Scatter : public ::testing::Test {
protected:
    void SetUp() override {
        kit.add_unit("units/rock", "node root\nnode top parent=0 position=0.0,0.0,1.0\n");
        kit.rebuild();
        system = static_cast<BrushSystem*>(kit.world->scatter());
        register_math_tables(lua);
        register_scatter_system_script_api(lua);
        register_script_object_kind(
            lua, "ScatterSystem",
            [](const void* object, const void* context) { return object == context; }, system);
        push_script_object(lua.state(), "ScatterSystem", system);
        lua_setglobal(lua.state(), "scatter");
    }

    // The brush's units, as the world made them.
    UnitPool& pool_of(u32 brush) { return static_cast<UnitPool&>(*system->brush_units(brush)); }
    // The world's unit that the instance holds; null when it holds none.
    Unit* unit_of(u32 instance) {
        u32 handle = system->instance(instance).unit;
        if (handle == ScatterInstance::no_unit)
            return nullptr;
        u32 brush = system->instance(instance).brush;
        const PoolSlot& slot = pool_of(brush).slot(handle & (UnitPool::max_slots - 1));
        return referenced_unit(slot.unit);
    }
    static const NodeTransform& root(Unit* unit) { return unit->graph().locals[0]; }
    u32 world_units() const { return kit.world->unit_count(); }
    void frames(u32 n) {
        for (u32 i = 0; i < n; ++i)
            system->update(0.0f);
    }
    std::string run(const std::string& source) { return run_lua(lua, source); }

    // Before the kit: a world may be given it as its environment.
    LuaEnvironment lua{default_allocator(), nullptr, LuaEnvironmentSettings{}};
    WorldKit kit;
    BrushSystem* system = nullptr;
};

// Each case makes brushes of these spawn distances in order on an empty system and expects the
// grid distances they get: a grid is shared when it is at least the distance and below 1.26 times
// it; a new grid is raised to 1.25 times the grid below when that is more.
TEST_F(Scatter, BrushesShareOrMakeGridsByTheirDistanceClass) {
    const struct {
        std::vector<f32> distances;
        std::vector<f32> grids;
    } cases[] = {
        {{10.0f}, {10.0f}},
        {{10.0f, 10.0f}, {10.0f, 10.0f}},
        {{10.0f, 8.0f}, {10.0f, 10.0f}},  // 10 < 1.26 x 8
        {{10.0f, 7.9f}, {10.0f, 7.9f}},   // 10 >= 1.26 x 7.9, nothing below
        {{10.0f, 11.0f}, {10.0f, 12.5f}}, // raised to 1.25 x 10
        {{10.0f, 13.0f}, {10.0f, 13.0f}}, // already past 1.25 x 10
        {{10.0f, 20.0f, 11.0f}, {10.0f, 20.0f, 12.5f}},
        {{10.0f, 12.0f, 12.4f}, {10.0f, 12.5f, 12.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.distances));
        system->destroy_all_brushes();
        for (size_t i = 0; i < c.distances.size(); ++i) {
            u32 id = system->make_brush(brush(c.distances[i]));
            ASSERT_NE(id, ScatterSystem::no_id);
            EXPECT_FLOAT_EQ(system->grid(system->brush_grid(id)).distance(), c.grids[i]);
            EXPECT_FLOAT_EQ(system->grid(system->brush_grid(id)).cell_size(), 2 * c.grids[i]);
        }
    }
}

// Observers keep state for 32 grids: past them a brush takes the grid of the nearest distance.
TEST_F(Scatter, ABrushPastThirtyTwoGridsSharesTheNearest) {
    for (u32 i = 0; i < 32; ++i)
        system->make_brush(brush(std::ldexp(1.0f, i)));
    ASSERT_EQ(system->grid_count(), 32u);
    u32 far = system->make_brush(brush(1000.0f));
    u32 between = system->make_brush(brush(5.0f));
    EXPECT_EQ(system->grid_count(), 32u);
    EXPECT_EQ(system->grid(system->brush_grid(far)).distance(), 1024.0f);
    EXPECT_EQ(system->grid(system->brush_grid(between)).distance(), 4.0f);
    // Its instances are still found: they are listed in every cell their circle touches.
    u32 observer = system->make_observer({3000.0f, 0.0f, 0.0f}, identity_rotation);
    u32 instance = system->spawn(far, {3900.0f, 0.0f, 0.0f}, identity_rotation);
    system->move_observer(observer, {3100.0f, 0.0f, 0.0f}, identity_rotation);
    frames(1);
    EXPECT_NE(unit_of(instance), nullptr);
}

// A distance-10 grid has cells of 20; a circle of radius 10 lies in one, two or four of them.
TEST_F(Scatter, AnInstanceIsListedInEveryCellItsCircleTouchesAtMostFour) {
    u32 b = system->make_brush(brush(10.0f));
    const ScatterGrid& grid = system->grid(system->brush_grid(b));
    const struct {
        Vector3 position;
        u32 cells;
    } cases[] = {
        {{10.0f, 10.0f, 0.0f}, 1},
        {{19.0f, 10.0f, 5.0f}, 2},
        {{10.0f, -1.0f, 0.0f}, 2},
        {{0.5f, 0.5f, 0.0f}, 4},
        {{-39.5f, 60.5f, 0.0f}, 4},
        {{12.0f, 12.0f, 0.0f}, 3},
        {{17.5f, 17.5f, 0.0f}, 4},
        {{1.00001e6f, 5.0f, 0.0f}, 2},
        // Past the cells a grid can number, and nowhere at all: in no cell.
        {{1.0e30f, 0.0f, 0.0f}, 0},
        {{NAN, NAN, 0.0f}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<f32>{c.position.x, c.position.y}));
        u32 id = system->spawn(b, c.position, identity_rotation);
        EXPECT_EQ(grid.cells_listing(id), c.cells);
        u32 seen = 0;
        grid.covered_cells(c.position, 10.0f, [&](u32) { ++seen; });
        EXPECT_EQ(seen, c.cells);
        system->unspawn(id);
        EXPECT_EQ(grid.cells_listing(id), 0u);
    }
}

TEST_F(Scatter, MakeBrushFillsDefaultsByFadeMethod) {
    const struct {
        const char* fields;
        i32 method;
        f32 range, from, to;
    } cases[] = {
        {"", scatter_fade_pop, 5.0f, 0.0f, 0.0f},
        {"fade_method = ScatterSystem.SLIDE_Z", scatter_fade_slide_z, 5.0f, -2.0f, 0.0f},
        {"fade_method = ScatterSystem.SCALE", scatter_fade_scale, 5.0f, 0.0f, 1.0f},
        {"fade_method = 2, fade_range = 7, fade_to = 3", scatter_fade_scale, 7.0f, 0.0f, 3.0f},
        {"fade_method = 1, fade_from = -5", scatter_fade_slide_z, 5.0f, -5.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        ASSERT_EQ(run(std::string("id = ScatterSystem.make_brush(scatter, {unit = 'units/rock', "
                                  "spawn_distance = 4, ") +
                      c.fields + "})"),
                  "");
        u32 id = u32(std::stod(eval_lua(lua, "id", "tostring")));
        const BrushSettings& settings = system->brush_settings(id);
        EXPECT_EQ(settings.unit, IdHash64("units/rock").id);
        EXPECT_EQ(settings.spawn_distance, 4.0f);
        EXPECT_EQ(settings.unspawn_distance, 0.0f);
        EXPECT_EQ(settings.fade_method, c.method);
        EXPECT_EQ(settings.fade_range, c.range);
        EXPECT_EQ(settings.fade_from, c.from);
        EXPECT_EQ(settings.fade_to, c.to);
        EXPECT_EQ(settings.pool_size, -1);
        EXPECT_EQ(settings.preheat_pool, 0);
        EXPECT_EQ(settings.user_setting_density, 1);
    }
    ASSERT_EQ(run("id = ScatterSystem.make_brush(scatter, {unit = 'units/rock', "
                  "spawn_distance = 4, pool_size = 3, preheat_pool = true, "
                  "user_setting_density = false})"),
              "");
    u32 id = u32(std::stod(eval_lua(lua, "id", "tostring")));
    EXPECT_EQ(system->brush_settings(id).pool_size, 3);
    EXPECT_EQ(system->brush_settings(id).preheat_pool, 1);
    EXPECT_EQ(system->brush_settings(id).user_setting_density, 0);
    EXPECT_EQ(pool_of(id).pooled_count(), 3u);
}

TEST_F(Scatter, ScriptCallsRefuseWhatTheyCannotUse) {
    ASSERT_EQ(run("b = ScatterSystem.make_brush(scatter, {unit = 'units/rock', "
                  "spawn_distance = 4})\n"
                  "i = ScatterSystem.spawn(scatter, b, Vector3(1, 2, 3))\n"
                  "o = ScatterSystem.make_observer(scatter, Vector3(0, 0, 0))\n"
                  "gone_o = ScatterSystem.make_observer(scatter, Vector3(0, 0, 0))\n"
                  "ScatterSystem.destroy_observer(scatter, gone_o)\n"),
              "");
    const struct {
        const char* call;
        const char* error;
    } cases[] = {
        {"ScatterSystem.make_brush(scatter, {unit = 'units/rock'})",
         "ScatterSystem.make_brush: field spawn_distance must be a positive finite number"},
        {"ScatterSystem.make_brush(scatter, {unit = 'units/rock', spawn_distance = 0})",
         "field spawn_distance"},
        {"ScatterSystem.make_brush(scatter, {unit = 'units/rock', spawn_distance = -1})",
         "field spawn_distance"},
        {"ScatterSystem.make_brush(scatter, {unit = 'units/rock', spawn_distance = 1/0})",
         "field spawn_distance"},
        {"ScatterSystem.make_brush(scatter, {unit = 'units/rock', spawn_distance = 0/0})",
         "field spawn_distance"},
        {"ScatterSystem.make_brush(scatter, {spawn_distance = 1})", "field unit"},
        {"ScatterSystem.make_brush(scatter, {unit = 'units/rock', spawn_distance = 1, "
         "pool_size = 4194305})",
         "field pool_size"},
        {"ScatterSystem.make_brush(scatter, 4)", "ScatterSystem.make_brush: argument 2"},
        {"ScatterSystem.make_brush(nil, {})", "ScatterSystem.make_brush: argument 1"},
        {"ScatterSystem.destroy_brush(scatter, b + 1)", "ScatterSystem.destroy_brush: argument 2"},
        {"ScatterSystem.destroy_brush(scatter, 'x')", "ScatterSystem.destroy_brush: argument 2"},
        {"ScatterSystem.spawn(scatter, -1)", "ScatterSystem.spawn: argument 2"},
        {"ScatterSystem.spawn(scatter, 0.5)", "ScatterSystem.spawn: argument 2"},
        {"ScatterSystem.spawn(scatter, b, 7)", "ScatterSystem.spawn: argument 3"},
        {"ScatterSystem.unspawn(scatter, i + 1)", "ScatterSystem.unspawn: argument 2"},
        {"ScatterSystem.move_observer(scatter, gone_o, Vector3(0, 0, 0))",
         "ScatterSystem.move_observer: argument 2"},
        {"ScatterSystem.destroy_observer(scatter, gone_o)",
         "ScatterSystem.destroy_observer: argument 2"},
        {"ScatterSystem.make_observer(scatter)", "ScatterSystem.make_observer: argument 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        std::string error = run(c.call);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // A destroyed brush is refused like any unknown one, and so are its instances.
    ASSERT_EQ(run("ScatterSystem.destroy_brush(scatter, b)"), "");
    EXPECT_NE(run("ScatterSystem.destroy_brush(scatter, b)").find("argument 2"), std::string::npos);
    EXPECT_NE(run("ScatterSystem.unspawn(scatter, i)").find("argument 2"), std::string::npos);
    EXPECT_EQ(run("ScatterSystem.move_observer(scatter, o, Vector3(1, 0, 0))"), "");
}

TEST_F(Scatter, EngineCallsWithDeadIdsDoNothing) {
    u32 b = system->make_brush(brush(4.0f));
    u32 i = system->spawn(b, {0, 0, 0}, identity_rotation);
    system->unspawn(i);
    system->unspawn(i);
    system->destroy_brush(b);
    system->destroy_brush(b);
    system->destroy_observer(9);
    system->move_observer(9, {0, 0, 0}, identity_rotation);
    system->destroy_brush_group(3);
    EXPECT_EQ(system->spawn(b, {0, 0, 0}, identity_rotation), ScatterSystem::no_id);
    frames(1);
}

TEST_F(Scatter, BrushLimitsAreRefused) {
    LogCapture log;
    BrushSettings too_large = brush(1.0f);
    too_large.pool_size = i32(UnitPool::max_slots) + 1;
    EXPECT_EQ(system->make_brush(too_large), ScatterSystem::no_id);
    too_large.pool_size = -2;
    EXPECT_EQ(system->make_brush(too_large), ScatterSystem::no_id);
    too_large.pool_size = i32(UnitPool::max_slots);
    u32 largest = system->make_brush(too_large);
    EXPECT_NE(largest, ScatterSystem::no_id);
    system->destroy_brush(largest);
    EXPECT_TRUE(log.contains("pool_size is past 4194304 slots"));

    for (u32 i = 0; i < BrushSystem::max_pools; ++i)
        ASSERT_NE(system->make_brush(brush(1.0f)), ScatterSystem::no_id);
    EXPECT_EQ(system->make_brush(brush(1.0f)), ScatterSystem::no_id);
    EXPECT_TRUE(log.contains("1024 brushes are alive already"));
    system->destroy_brush(7);
    EXPECT_EQ(system->make_brush(brush(1.0f)), 7u);
}

// Spawned next to an observer, an instance shows its unit at once, without a fade.
TEST_F(Scatter, SpawnNextToAnObserverShowsTheUnitAtOnce) {
    u32 b = system->make_brush(brush(10.0f, scatter_fade_scale));
    system->make_observer({0, 0, 0}, identity_rotation);
    u32 near = system->spawn(b, {3, 4, 2}, identity_rotation);
    u32 far = system->spawn(b, {30, 0, 0}, identity_rotation);
    Unit* unit = unit_of(near);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit_of(far), nullptr);
    EXPECT_EQ(world_units(), 1u);
    EXPECT_EQ(root(unit).position.z, 2.0f);
    EXPECT_EQ(root(unit).scale.x, 1.0f);
    EXPECT_EQ(pool_of(b).fade_count(), 0u);
    // Unspawned, it goes back to the pool at once whatever the method.
    system->unspawn(near);
    EXPECT_EQ(world_units(), 0u);
    EXPECT_EQ(pool_of(b).pooled_count(), 1u);
    EXPECT_EQ(pool_of(b).fade_count(), 0u);
}

// Without observers every unit is given back within about 30 frames, but the fades stand still
// until an observer moves; a new observer's first update examines whole cells, shows their units
// without fading and moves every fade on by 1000 / fade_range.
TEST_F(Scatter, WithoutObserversUnitsGoBackAndANewObserverShowsWholeCells) {
    BrushSettings settings = brush(10.0f, scatter_fade_scale);
    settings.fade_range = 5000.0f;
    u32 b = system->make_brush(settings);
    u32 first = system->make_observer({0, 0, 0}, identity_rotation);
    std::vector<u32> near_first;
    for (u32 i = 0; i < 40; ++i)
        near_first.push_back(system->spawn(b, {f32(i % 5), f32(i / 5), 0}, identity_rotation));
    EXPECT_EQ(pool_of(b).live_count(), 40u);
    system->destroy_observer(first);

    frames(30);
    UnitPool& pool = pool_of(b);
    EXPECT_EQ(pool.live_count(), 0u);
    EXPECT_EQ(pool.fade_count(), 40u);
    EXPECT_EQ(world_units(), 40u);
    for (u32 id : near_first)
        EXPECT_EQ(system->instance(id).unit, ScatterInstance::no_unit);
    for (u32 i = 0; i < pool.fade_count(); ++i)
        EXPECT_EQ(pool.fade(i).t, 0.0f);
    const Unit* fading = referenced_unit(pool.fade(0).unit);
    ASSERT_NE(fading, nullptr);
    EXPECT_EQ(root(const_cast<Unit*>(fading)).scale.x, 1.0f);

    // Fifty instances far off, placed while no observer looks.
    std::vector<u32> far;
    for (u32 i = 0; i < 50; ++i)
        far.push_back(
            system->spawn(b, {100.0f + f32(i % 7), 100.0f + f32(i / 7), 0}, identity_rotation));
    system->make_observer({103, 103, 0}, identity_rotation);
    frames(1);
    for (u32 id : far) {
        Unit* unit = unit_of(id);
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(root(unit).scale.x, 1.0f);
    }
    EXPECT_EQ(pool.fade_count(), 40u);
    EXPECT_FLOAT_EQ(pool.fade(0).t, 0.2f);
    EXPECT_FLOAT_EQ(root(const_cast<Unit*>(referenced_unit(pool.fade(0).unit))).scale.x, 0.8f);
}

// A standing observer spawns nothing new and moves no fade; its travel pays for the cell in
// quarters of the grid distance.
TEST_F(Scatter, AnObserverStandingStillSpawnsNothingAndMovesNoFade) {
    u32 b = system->make_brush(brush(10.0f, scatter_fade_scale, 2));
    std::vector<u32> ids;
    for (u32 i = 0; i < 3; ++i)
        ids.push_back(system->spawn(b, {5.0f + i, 5, 0}, identity_rotation));
    u32 observer = system->make_observer({5, 5, 0}, identity_rotation);
    frames(1);
    UnitPool& pool = pool_of(b);
    EXPECT_EQ(pool.live_count(), 2u);
    u32 waiting = ids[2];
    for (u32 id : ids) {
        if (!unit_of(id))
            waiting = id;
    }
    for (u32 id : ids) {
        if (id != waiting && unit_of(id)) {
            system->unspawn(id);
            break;
        }
    }
    frames(10);
    EXPECT_EQ(unit_of(waiting), nullptr);

    // Two instances are left in the cell: 0.5 travelled pays for 0.5 / 2.5 x 2 of them, not yet
    // one; 2 more pay for both, and the waiting one fades in.
    system->move_observer(observer, {5.5f, 5, 0}, identity_rotation);
    frames(1);
    EXPECT_EQ(unit_of(waiting), nullptr);
    system->move_observer(observer, {6.5f, 5, 0}, identity_rotation);
    system->move_observer(observer, {7.5f, 5, 0}, identity_rotation);
    frames(1);
    Unit* unit = unit_of(waiting);
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(pool.fade_count(), 1u);
    f32 t = pool.fade(0).t;
    f32 scale = root(unit).scale.x;
    EXPECT_GT(t, 0.0f);
    frames(5);
    EXPECT_EQ(pool.fade(0).t, t);
    EXPECT_EQ(root(unit).scale.x, scale);
}

TEST_F(Scatter, PoolSizeLimitsTheUnitsOut) {
    const struct {
        i32 pool_size;
        u32 units;
    } cases[] = {{0, 0}, {3, 3}, {-1, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pool_size);
        system->destroy_all_brushes();
        u32 b = system->make_brush(brush(10.0f, scatter_fade_pop, c.pool_size));
        u32 observer = system->make_observer({0, 0, 0}, identity_rotation);
        for (u32 i = 0; i < 20; ++i)
            system->spawn(b, {f32(i) * 0.1f, 0, 0}, identity_rotation);
        frames(3);
        EXPECT_EQ(pool_of(b).live_count(), c.units);
        EXPECT_EQ(world_units(), c.units);
        system->destroy_observer(observer);
    }
}

// Preheated units wait out of the world's lists and are taken before any new one is spawned.
TEST_F(Scatter, PreheatingFillsThePoolOutsideTheWorld) {
    BrushSettings settings = brush(10.0f, scatter_fade_pop, 4);
    settings.preheat_pool = 1;
    u32 b = system->make_brush(settings);
    UnitPool& pool = pool_of(b);
    EXPECT_EQ(pool.pooled_count(), 4u);
    EXPECT_EQ(world_units(), 0u);
    system->make_observer({0, 0, 0}, identity_rotation);
    u32 id = system->spawn(b, {1, 1, 0}, identity_rotation);
    EXPECT_EQ(pool.pooled_count(), 3u);
    EXPECT_EQ(world_units(), 1u);
    Unit* unit = unit_of(id);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(root(unit).position.x, 1.0f);
    EXPECT_GT(unit->awake_until_frame(), 0u);
}

// Moving along x toward and away from instances 8 ahead (spawn 5, unspawn 6): each metre of
// travel is a fifth of the default fade range.
TEST_F(Scatter, SlideZFadesAnUprightUnitFromMinusTwoToZero) {
    BrushSettings settings = brush(5.0f, scatter_fade_slide_z);
    settings.unspawn_distance = 6.0f;
    u32 b = system->make_brush(settings);
    u32 id = system->spawn(b, {8, 0, 7}, identity_rotation);
    u32 observer = system->make_observer({0, 0, 0}, identity_rotation);
    frames(1);
    system->move_observer(observer, {4, 0, 0}, identity_rotation);
    frames(1);
    Unit* unit = unit_of(id);
    ASSERT_NE(unit, nullptr);
    UnitPool& pool = pool_of(b);
    ASSERT_EQ(pool.fade_count(), 1u);
    // Made at -2, then moved on by this frame's travel of 4 (t = 0.8).
    EXPECT_NEAR(root(unit).position.z, -0.4f, 1e-5f);
    EXPECT_EQ(root(unit).position.x, 8.0f);
    system->move_observer(observer, {4.5f, 0, 0}, identity_rotation);
    frames(1);
    EXPECT_NEAR(root(unit).position.z, -0.2f, 1e-5f);
    system->move_observer(observer, {5.5f, 0, 0}, identity_rotation);
    frames(1);
    EXPECT_EQ(root(unit).position.z, 0.0f);
    EXPECT_EQ(pool.fade_count(), 0u);

    // Away again: the fade-out starts where the unit stands and ends in the pool.
    system->move_observer(observer, {0, 0, 0}, identity_rotation);
    frames(40);
    EXPECT_EQ(pool.live_count(), 0u);
    EXPECT_EQ(pool.pooled_count(), 1u);
    EXPECT_EQ(world_units(), 0u);
}

TEST_F(Scatter, ScaleFadesRestoreTheStartRotationAndClampPastTheEnd) {
    u32 b = system->make_brush(brush(5.0f, scatter_fade_scale));
    // A quarter turn about z: the unit's x axis is the world's y.
    const f32 s = std::sqrt(0.5f);
    u32 id = system->spawn(b, {8, 0, 1}, Quaternion{0, 0, s, s});
    u32 observer = system->make_observer({0, 0, 0}, identity_rotation);
    frames(1);
    system->move_observer(observer, {3.5f, 0, 0}, identity_rotation);
    frames(1);
    Unit* unit = unit_of(id);
    ASSERT_NE(unit, nullptr);
    EXPECT_FLOAT_EQ(root(unit).scale.x, 0.7f);
    EXPECT_EQ(root(unit).scale.x, root(unit).scale.z);
    EXPECT_NEAR(root(unit).rotation[0][1], 1.0f, 1e-6f);

    // Someone turns it; the next step of the fade turns it back.
    Matrix3x3 identity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    unit->graph().set_local_rotation(0, identity);
    system->move_observer(observer, {4.5f, 0, 0}, identity_rotation);
    frames(1);
    EXPECT_FLOAT_EQ(root(unit).scale.x, 0.9f);
    EXPECT_NEAR(root(unit).rotation[0][1], 1.0f, 1e-6f);
    EXPECT_EQ(root(unit).position.x, 8.0f);

    // Far past the end: clamped to exactly fade_to, and the fade is done.
    system->move_observer(observer, {4.5f, 30, 0}, identity_rotation);
    system->move_observer(observer, {4.5f, 0, 0}, identity_rotation);
    frames(1);
    EXPECT_EQ(root(unit).scale.x, 1.0f);
    EXPECT_EQ(pool_of(b).fade_count(), 0u);

    // Away: it shrinks to nothing and is pooled; spawned next to the observer, it comes back
    // whole at once.
    system->move_observer(observer, {4.5f, -40, 0}, identity_rotation);
    frames(40);
    system->move_observer(observer, {4.5f, -80, 0}, identity_rotation);
    frames(1);
    UnitPool& pool = pool_of(b);
    ASSERT_EQ(pool.pooled_count(), 1u);
    u32 again = system->spawn(b, {4.5f, -81, 0}, identity_rotation);
    Unit* reused = unit_of(again);
    ASSERT_EQ(reused, unit);
    EXPECT_EQ(pool.pooled_count(), 0u);
    EXPECT_EQ(root(reused).scale.x, 1.0f);
    EXPECT_EQ(root(reused).position.y, -81.0f);
}

// A unit destroyed by other code is skipped: its slot frees, its fade drops.
TEST_F(Scatter, AUnitDestroyedElsewhereIsSkipped) {
    BrushSettings settings = brush(5.0f, scatter_fade_scale);
    settings.fade_range = 100.0f;
    u32 b = system->make_brush(settings);
    u32 observer = system->make_observer({0, 0, 0}, identity_rotation);
    u32 kept = system->spawn(b, {1, 0, 0}, identity_rotation);
    u32 lost = system->spawn(b, {2, 0, 0}, identity_rotation);
    frames(1);
    kit.world->destroy_unit(unit_of(lost));
    system->unspawn(lost);
    UnitPool& pool = pool_of(b);
    EXPECT_EQ(pool.pooled_count(), 0u);
    EXPECT_EQ(pool.live_count(), 1u);

    // A fading unit destroyed mid-fade.
    u32 fading = system->spawn(b, {0, 20, 0}, identity_rotation);
    system->move_observer(observer, {0, 17, 0}, identity_rotation);
    frames(1);
    Unit* fading_unit = unit_of(fading);
    ASSERT_NE(fading_unit, nullptr);
    u32 reference = fading_unit->reference_handle();
    auto fades_of = [&](u32 unit) {
        u32 count = 0;
        for (u32 i = 0; i < pool.fade_count(); ++i)
            count += pool.fade(i).unit == unit;
        return count;
    };
    ASSERT_EQ(fades_of(reference), 1u);
    kit.world->destroy_unit(fading_unit);
    system->move_observer(observer, {0, 18, 0}, identity_rotation);
    frames(1);
    EXPECT_EQ(fades_of(reference), 0u);

    // Far away, every slot is given back, the one whose unit went included, and the fades end.
    system->move_observer(observer, {0, 300, 0}, identity_rotation);
    frames(40);
    EXPECT_EQ(unit_of(kept), nullptr);
    EXPECT_EQ(unit_of(fading), nullptr);
    EXPECT_EQ(pool.live_count(), 0u);
    system->move_observer(observer, {0, 500, 0}, identity_rotation);
    frames(1);
    EXPECT_EQ(pool.fade_count(), 0u);
    EXPECT_EQ(pool.pooled_count(), 1u);
    EXPECT_EQ(world_units(), 0u);
}

// Observers are ids reused last in, first out; a record taken again keeps its travel, cursors
// and fractions, and adds the distance to its new place.
TEST_F(Scatter, AReusedObserverRecordContinuesWhereTheOldOneStopped) {
    u32 b = system->make_brush(brush(10.0f));
    for (u32 i = 0; i < 7; ++i)
        system->spawn(b, {f32(i), 0, 0}, identity_rotation);
    u32 observer = system->make_observer({50, 5, 0}, identity_rotation);
    frames(1);
    system->move_observer(observer, {50, 6, 0}, identity_rotation);
    frames(1);
    system->move_observer(observer, {53, 10, 0}, identity_rotation);
    ScatterObserver before = system->observer(observer);
    EXPECT_FLOAT_EQ(before.travelled, 5.0f);
    system->destroy_observer(observer);
    u32 again = system->make_observer({56, 14, 0}, identity_rotation);
    EXPECT_EQ(again, observer);
    const ScatterObserver& after = system->observer(again);
    EXPECT_FLOAT_EQ(after.travelled, 10.0f);
    for (u32 g = 0; g < ScatterObserver::max_grids; ++g) {
        EXPECT_EQ(after.cursor[g], before.cursor[g]);
        EXPECT_EQ(after.fraction[g], before.fraction[g]);
    }
    u32 other = system->make_observer({0, 0, 0}, identity_rotation);
    EXPECT_EQ(system->observer(other).travelled, ScatterObserver::fresh);
}

// A level block from the writer: its units appear at the next update, not at once, placed by the
// level's pose, and records of brushes without user_setting_density follow the density.
TEST_F(Scatter, LevelGroupsPlaceTheirInstancesForTheNextUpdate) {
    std::string block = data_writer::scatter_block("brush units/rock spawn_distance=10\n"
                                                   "instance 1 position=1,0,0\n"
                                                   "instance 2 position=2,0,0\n"
                                                   "instance 3 position=3,0,0 rotation=0,0,1,0\n"
                                                   "brush units/rock spawn_distance=10 "
                                                   "fixed_density\n"
                                                   "instance 4 position=4,0,0\n"
                                                   "instance 5 position=5,0,0\n");
    const auto* bytes = reinterpret_cast<const u8*>(block.data());
    HashSet<u32> excluded(default_allocator());
    excluded.get_or_insert(2);
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[3][0] = 100.0f;
    pose.m[3][2] = 3.0f;
    system->make_observer({101, 0, 0}, identity_rotation);
    frames(1);
    const struct {
        f32 density;
        u32 units;
    } cases[] = {{1.0f, 4}, {0.0f, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.density);
        u32 group = system->make_brush_group(pose, bytes, u32(block.size()), excluded, c.density);
        ASSERT_NE(group, ScatterSystem::no_id);
        EXPECT_EQ(system->group_size(group), 2u);
        EXPECT_EQ(world_units(), 0u);
        frames(1);
        EXPECT_EQ(world_units(), c.units);
        for (Unit* unit : kit.world->unit_list()) {
            EXPECT_GT(root(unit).position.x, 100.0f);
            EXPECT_EQ(root(unit).position.z, 3.0f);
            EXPECT_EQ(root(unit).scale.x, 1.0f);
        }
        system->destroy_brush_group(group);
        EXPECT_EQ(world_units(), 0u);
        EXPECT_FALSE(system->is_live(ScatterIdKind::group, group));
    }
}

TEST_F(Scatter, GroupsNeverDestroyBrushesMadeAfterTheirOwnWent) {
    std::string block = data_writer::scatter_block("brush units/rock spawn_distance=10\n"
                                                   "brush units/rock spawn_distance=10\n");
    const auto* bytes = reinterpret_cast<const u8*>(block.data());
    HashSet<u32> none(default_allocator());
    u32 group = system->make_brush_group(Matrix4x4::identity(), bytes, u32(block.size()), none, 1);
    u32 first = system->group_brushes(group)[0];
    system->destroy_brush(first);
    EXPECT_EQ(system->group_size(group), 1u);
    EXPECT_EQ(system->make_brush(brush(3.0f)), first);
    system->destroy_all_brushes();
    EXPECT_EQ(system->group_size(group), 0u);
    u32 later = system->make_brush(brush(3.0f));
    system->destroy_brush_group(group);
    EXPECT_TRUE(system->is_live(ScatterIdKind::brush, later));
}

// A block is checked against the bytes the level has left before anything of it is used; a bad
// brush record is skipped on its own.
TEST_F(Scatter, BadLevelBlocksAddNothing) {
    LogCapture log;
    HashSet<u32> none(default_allocator());
    const struct {
        const char* text;
        u32 cut;
        const char* why;
    } cases[] = {
        {"brush_count 3\nbrush units/rock spawn_distance=1\n", 0, "brush table runs past"},
        {"brush_count 4294967295\n", 0, "brush table runs past"},
        {"brush units/rock spawn_distance=1 count=3\ninstance 1\ninstance 2\n", 0,
         "instance array runs past"},
        {"brush units/rock spawn_distance=1 offset=4294967295\ninstance 1\n", 0,
         "instance array runs past"},
        {"brush units/rock spawn_distance=1 count=1073741824\ninstance 1\n", 0,
         "instance array runs past"},
        {"brush units/rock spawn_distance=1\ninstance 1\n", 1, "instance array runs past"},
        {"", 2, "shorter than its brush count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string block = data_writer::scatter_block(c.text);
        u32 size = u32(block.size()) - c.cut;
        EXPECT_EQ(system->make_brush_group(Matrix4x4::identity(),
                                           reinterpret_cast<const u8*>(block.data()), size, none,
                                           1.0f),
                  ScatterSystem::no_id);
        EXPECT_TRUE(log.contains(c.why));
        EXPECT_FALSE(system->is_live(ScatterIdKind::brush, 0));
    }

    std::string block = data_writer::scatter_block("brush units/rock spawn_distance=0\n"
                                                   "instance 1\n"
                                                   "brush units/rock spawn_distance=2\n"
                                                   "instance 2\n");
    u32 group =
        system->make_brush_group(Matrix4x4::identity(), reinterpret_cast<const u8*>(block.data()),
                                 u32(block.size()), none, 1.0f);
    ASSERT_NE(group, ScatterSystem::no_id);
    EXPECT_EQ(system->group_size(group), 1u);
    EXPECT_TRUE(log.contains("spawn_distance is not a positive finite number"));
}

// A unit resource the world cannot find leaves the instance without a unit.
TEST_F(Scatter, AUnitTheWorldCannotSpawnLeavesTheSlotEmpty) {
    BrushSettings settings = brush(10.0f);
    settings.unit = IdHash64("units/missing").id;
    u32 b = system->make_brush(settings);
    system->make_observer({0, 0, 0}, identity_rotation);
    u32 id = system->spawn(b, {1, 0, 0}, identity_rotation);
    EXPECT_EQ(unit_of(id), nullptr);
    EXPECT_EQ(pool_of(b).live_count(), 0u);
    frames(2);
    EXPECT_EQ(world_units(), 0u);
}

// The world's own update runs the system, and the world takes its pools' units down first.
TEST_F(Scatter, TheWorldUpdatesItsSystemAndTakesItDownBeforeItsUnits) {
    BrushSettings settings = brush(5.0f, scatter_fade_scale, 6);
    settings.preheat_pool = 1;
    u32 b = system->make_brush(settings);
    u32 observer = system->make_observer({0, 0, 0}, identity_rotation);
    for (u32 i = 0; i < 4; ++i)
        system->spawn(b, {f32(i), 0, 0}, identity_rotation);
    system->move_observer(observer, {30, 0, 0}, identity_rotation);
    for (u32 i = 0; i < 3; ++i)
        kit.world->update(1.0f / 30, 1.0f / 30);
    EXPECT_GT(pool_of(b).fade_count(), 0u);
    kit.world.reset();
}

// A unit's spawned event that calls back in: the script table refuses it, a unit the event
// destroys leaves its instance without one, and a group destroyed meanwhile (its level went)
// reads as dead at once and goes when the update ends.
TEST_F(Scatter, EventsOfSpawnedUnitsCannotPullTheSystemFromUnderIt) {
    // Its spawned event calls the global onspawned, which runs the hook.
    kit.add_unit("units/eventful",
                 "node root\n"
                 "flow node event words=state list=1\n"
                 "flow node lua_call words=0,text:onspawned,0,-,0,-,0,-,0,-,0,- list=\n"
                 "flow event #c72f6848 0\n");
    kit.environment = &lua;
    kit.rebuild();
    std::function<void()> on_spawn;
    lua_pushlightuserdata(lua.state(), &on_spawn);
    lua_pushcclosure(
        lua.state(),
        [](lua_State* L) {
            (*static_cast<std::function<void()>*>(lua_touserdata(L, lua_upvalueindex(1))))();
            return 0;
        },
        1);
    lua_setglobal(lua.state(), "onspawned");
    BrushSystem own(kit.world->services().unit_pools);
    register_script_object_kind(
        lua, "ScatterSystem",
        [](const void* object, const void* context) { return object == context; }, &own);
    push_script_object(lua.state(), "ScatterSystem", &own);
    lua_setglobal(lua.state(), "own");

    std::string block = data_writer::scatter_block("brush units/eventful spawn_distance=10\n"
                                                   "instance 1 position=1,0,0\n"
                                                   "instance 2 position=2,0,0\n"
                                                   "instance 3 position=3,0,0\n");
    HashSet<u32> none(default_allocator());
    u32 group =
        own.make_brush_group(Matrix4x4::identity(), reinterpret_cast<const u8*>(block.data()),
                             u32(block.size()), none, 1.0f);
    u32 brush = own.group_brushes(group)[0];
    own.make_observer({0, 0, 0}, identity_rotation);
    u32 spawns = 0;
    std::string refused;
    on_spawn = [&] {
        EXPECT_TRUE(own.busy());
        if (++spawns == 1) {
            refused = run("ScatterSystem.make_observer(own, Vector3(0, 0, 0))");
            // As a script's destroy inside the world's own work: the unit is gone to every
            // lookup at once and freed once that work is over.
            kit.world->defer_destroy_unit(kit.world->unit_list()[kit.world->unit_count() - 1]);
        } else if (spawns == 2) {
            own.destroy_brush_group(group);
            EXPECT_FALSE(own.is_live(ScatterIdKind::group, group));
            EXPECT_TRUE(own.is_live(ScatterIdKind::brush, brush));
        }
    };
    own.update(0.0f);
    kit.world->destroy_deferred();
    EXPECT_NE(refused.find("ScatterSystem.make_observer: the scatter system is spawning"),
              std::string::npos)
        << refused;
    EXPECT_EQ(spawns, 3u);
    EXPECT_FALSE(own.busy());
    EXPECT_FALSE(own.is_live(ScatterIdKind::brush, brush));
    EXPECT_EQ(world_units(), 0u);
    EXPECT_EQ(run("ScatterSystem.make_observer(own, Vector3(0, 0, 0))"), "");
}

} // namespace
} // namespace korvalin::test
