// Baked lighting: level units' meshes with a second colour channel are bound to the default
// stream, mapped onto a resource's streams and back, and the resource's walk is bounded by its
// blob; scripts reach it through the BakedLighting table with live units only.
#include "render_objects/baked_lighting.h"
#include "render_objects/baked_lighting_resource.h"
#include "render_objects/render_objects_script_api.h"
#include "renderer/twins/mesh_object.h"
#include "renderer/twins/render_mesh_object.h"
#include "script/lua_environment.h"
#include "script/script_objects.h"
#include "tests/support/damaged_resource.h"
#include "tests/support/data_fixture.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/lua_run.h"
#include "tools/data_writer/baked_lighting_writer.h"
#include "world/unit.h"
#include "world/world.h"
#include "world/world_owners.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvalin::test {
namespace {

// Mesh 0 has a second colour channel and three vertices; mesh 1 has neither.
const char* const lit_unit =
    "node root\n"
    "mesh vertices=0,0,0,1,1,0,0,1,0,1,0,1 stride=16 channel=0:2 channel=5:4:1 indices=0,1,2 "
    "batch=0,1,0,0\n"
    "mesh_template lit node=0 mesh=1 flags=1\n"
    "mesh vertices=0,0,0,1,0,0,0,1,0 stride=12 channel=0:2 indices=0,1,2 batch=0,1,0,0\n"
    "mesh_template plain node=0 mesh=2 flags=1\n";

// Three units come from the same lit definition, so only their level ids tell them apart: first
// has 7, second has 8 and outside is given none. Tests change bindings through lighting() and read
// them back with bound() from the draw commands on the render side, so a check covers the whole
// way from the call to the drawn batch.
class BakedLightingTest : public ::testing::Test {
protected:
    // The type's hooks go in before a resource is added, so that add_resource runs the real load.
    // The baseline comes last: it needs the applied render-side meshes, and it has to be counted
    // before a test binds a stream.
    void SetUp() override {
        ResourceType* type = kit.resources.manager().add_type(IdHash64("baked_lighting").id);
        type->load = load_baked_lighting_resource;
        type->unload = unload_baked_lighting_resource;
        kit.add_unit("units/lit", lit_unit);
        first = kit.spawn("units/lit");
        second = kit.spawn("units/lit");
        outside = kit.spawn("units/lit");
        ASSERT_TRUE(first && second && outside);
        first->set_level_id(7);
        second->set_level_id(8);
        kit.apply();
        base = ids(first, 0).size();
        ASSERT_GT(base, 0u) << "the lit mesh draws";
    }

    BakedLighting& lighting() { return *kit.world->lighting(); }
    // The resource ids the mesh's first batch draws with.
    std::vector<u64> ids(Unit* unit, u32 mesh) {
        auto* twin = static_cast<RenderMeshObject*>(
            kit.render.world.object_for_handle(unit->mesh_list()[mesh]->link.handle));
        if (!twin || twin->batches.empty())
            return {};
        DrawCommand* head = twin->batches[0].head;
        const u64* begin = prepared_resource_ids(head);
        return std::vector<u64>(begin, begin + head->resource_count);
    }
    // The baked streams the mesh is bound to, as the handles of their draw ids, after the
    // world's messages applied.
    std::vector<u32> bound(Unit* unit, u32 mesh) {
        // Bindings travel as messages; without this the twin would still show the state before the
        // latest call.
        kit.apply();
        std::vector<u64> all = ids(unit, mesh);
        std::vector<u32> handles;
        // Baked streams follow the ids the mesh draws with anyway, so the first base entries are
        // skipped. With a base of 5, a sixth id would be the one bound stream.
        for (size_t i = base; i < all.size(); ++i) {
            u32 found = 0;
            // Each known handle is turned into its draw id and compared, with the top byte as
            // first argument: 0x0B for 0x0B000011. An id that matches none stays 0, which equals
            // no expected handle, so a stray binding fails the check instead of vanishing.
            for (u32 handle : known)
                found = draw_resource_id(handle >> 24, handle) == all[i] ? handle : found;
            handles.push_back(found);
        }
        return handles;
    }
    // Loads the resource and gives its streams the handles a renderer would (first, first + 1,
    // ...), so they are told apart from the default stream.
    void add_resource(const char* name, const char* text, u32 first_handle) {
        kit.resources.add("baked_lighting", name, data_writer::write_baked_lighting(text));
        void* data = kit.resources.manager().find(IdHash64("baked_lighting").id, IdHash64(name).id);
        ASSERT_TRUE(resource_present(data));
        // Handles are dealt out in the order of the walk, across units, and tests count on this to
        // name the stream they expect.
        u32 next = first_handle;
        walk_baked_lighting(static_cast<u8*>(data),
                            [&](u64, u32, RenderVertexStream& stream) { stream.handle = next++; });
    }

    WorldKit kit;
    Unit* first = nullptr;
    Unit* second = nullptr;
    Unit* outside = nullptr;
    size_t base = 0;
    // The handles bound() tells apart.
    std::vector<u32> known = {0xFFFFFFFFu, 0x0B000010u, 0x0B000011u, 0x0B000012u, 0x0B000013u,
                              0x0B000020u};
};

TEST_F(BakedLightingTest, LevelUnitsBindTheirSecondColourChannelToTheDefaultStream) {
    const u32 fallback = lighting().default_stream_handle();
    EXPECT_EQ(fallback, 0xFFFFFFFFu) << "no renderer: no default stream, messages still sent";
    // No level id was set on this unit, so the call must leave both its bindings and the list
    // alone.
    lighting().add_unit(baked_unit_of(*outside));
    EXPECT_TRUE(bound(outside, 0).empty()) << "spawned outside a level";
    EXPECT_TRUE(lighting().units().empty());

    lighting().add_unit(baked_unit_of(*first));
    lighting().add_unit(baked_unit_of(*first));
    EXPECT_EQ(bound(first, 0), std::vector<u32>{fallback}) << "added twice, bound once";
    EXPECT_TRUE(bound(first, 1).empty()) << "no second colour channel";
    EXPECT_EQ(lighting().units().size(), 1u);

    // One removal undoes two adds: the list holds a unit once and keeps no count of adds.
    lighting().remove_unit(baked_unit_of(*first));
    EXPECT_TRUE(bound(first, 0).empty());
    EXPECT_TRUE(lighting().units().empty());

    lighting().add_unit(baked_unit_of(*first));
    lighting().add_unit(baked_unit_of(*second));
    lighting().reset_units();
    EXPECT_TRUE(bound(first, 0).empty());
    EXPECT_TRUE(bound(second, 0).empty());
    EXPECT_TRUE(lighting().units().empty());

    // Listed again first, since the reset emptied the list and the check below would otherwise
    // pass on nothing.
    lighting().add_unit(baked_unit_of(*first));
    kit.world->destroy_unit(first);
    EXPECT_TRUE(lighting().units().empty()) << "a destroyed unit leaves the list";
}

TEST_F(BakedLightingTest, MappingRebindsMatchingMeshesAndUnmappingRestoresTheDefault) {
    // Unit 7: a stream for its lit mesh and one past its meshes; unit 8: a stream whose count
    // differs from its mesh's; unit 9: listed by nobody.
    add_resource("lighting/yard",
                 "unit 9\nstream 0 ff000000 repeat=3\n"
                 "unit 7\nstream 0 ff102030 ff405060 ff708090\nstream 5 ffffffff\n"
                 "unit 8\nstream 0 ff000000 ff000000\n",
                 0x0B000010);
    const u32 fallback = lighting().default_stream_handle();
    // Second in the walk: unit 9's stream takes 0x0B000010, unit 7's stream 0 takes this one, its
    // stream 5 takes 0x0B000012 and unit 8's stream takes 0x0B000013.
    const u32 unit7_stream = 0x0B000011;
    lighting().add_unit(baked_unit_of(*first));
    lighting().add_unit(baked_unit_of(*second));
    ResourceManager& resources = kit.resources.manager();

    lighting().unmap(resources);
    EXPECT_EQ(bound(first, 0), std::vector<u32>{fallback}) << "nothing mapped: nothing to undo";

    // Unit 7's three colours match its mesh's three vertices, so the stream takes the default's
    // place rather than joining it. Stream 5 names a mesh the unit does not have and binds
    // nothing; unit 8's two colours against three vertices leave the default bound.
    lighting().map(resources, IdHash64("lighting/yard").id);
    EXPECT_EQ(lighting().mapped(), IdHash64("lighting/yard").id);
    EXPECT_EQ(bound(first, 0), std::vector<u32>{unit7_stream});
    EXPECT_EQ(bound(second, 0), std::vector<u32>{fallback}) << "the count differs: skipped";

    lighting().map(resources, IdHash64("lighting/yard").id);
    EXPECT_EQ(bound(first, 0), std::vector<u32>{unit7_stream}) << "unmapped, then mapped again";

    lighting().unmap(resources);
    // 0 means that no resource is mapped. The units stay listed, so they fall back to the default
    // stream instead of losing their binding.
    EXPECT_EQ(lighting().mapped(), 0u);
    EXPECT_EQ(bound(first, 0), std::vector<u32>{fallback});
    EXPECT_EQ(bound(second, 0), std::vector<u32>{fallback});
}

TEST_F(BakedLightingTest, ScriptsTakeLiveUnitsOfTheWorldOnly) {
    add_resource("lighting/yard", "unit 7\nstream 0 ff102030 repeat=3\n", 0x0B000020);
    LuaEnvironment lua{default_allocator(), &kit.resources.manager(), LuaEnvironmentSettings{}};
    register_baked_lighting_script_api(lua);
    // The check accepts whatever pointer is pushed, so the kit's world can be handed to scripts as
    // it is.
    register_script_object_kind(
        lua, "World", [](const void*, const void*) { return true; }, nullptr);
    lua_State* L = lua.state();
    push_script_object(L, "World", kit.world.get());
    lua_setglobal(L, "world");
    // A unit reaches scripts as its reference handle shifted left by one with the lowest bit set,
    // so handle 5 becomes 11. The value is no address, so a script can still hold it after the
    // unit is gone.
    lua_pushlightuserdata(L,
                          reinterpret_cast<void*>(uintptr_t(first->reference_handle()) << 1 | 1));
    lua_setglobal(L, "first");
    lua_pushlightuserdata(L,
                          reinterpret_cast<void*>(uintptr_t(outside->reference_handle()) << 1 | 1));
    lua_setglobal(L, "outside");

    EXPECT_EQ(run_lua(lua, "assert(BakedLighting.is_loaded('lighting/yard'))\n"
                           "assert(not BakedLighting.is_loaded('lighting/none'))\n"
                           "BakedLighting.map(world, 'lighting/yard')"),
              "");
    EXPECT_EQ(lighting().units().size(), 2u) << "map lists every level unit of the world";
    EXPECT_EQ(bound(first, 0), std::vector<u32>{0x0B000020u});
    // Unmapping and resetting leave nothing bound, so the default stream seen below can come only
    // from the script's add_unit.
    EXPECT_EQ(run_lua(lua, "BakedLighting.unmap(world)\nBakedLighting.reset_units(world)\n"
                           "BakedLighting.add_unit(world, first)"),
              "");
    EXPECT_EQ(bound(first, 0), std::vector<u32>{lighting().default_stream_handle()});

    // The Lua global keeps its old handle, so the calls below that pass first now name a unit that
    // is gone.
    kit.world->destroy_unit(first);
    kit.apply();
    for (const char* call : {"BakedLighting.add_unit(world, first)",
                             "BakedLighting.remove_unit(world, first)",
                             "BakedLighting.add_unit(world, 3)",
                             "BakedLighting.reset_units(first)"}) {
        std::string error = run_lua(lua, call);
        // The text before the bracket, such as BakedLighting.add_unit, has to be in the error. A
        // call that succeeds gives an empty error and fails here too.
        EXPECT_NE(error.find(std::string(call).substr(0, std::string(call).find('('))),
                  std::string::npos)
            << call << ": " << error;
    }
}

// Apart from the intact case, each one damages the good blob in a single place, and the load has
// to refuse it with the message beside it, before a walk could follow a bad count or size out of
// the blob.
TEST(BakedLightingResource, TheLoadRefusesABlobItsWalkWouldLeave) {
    // Word 8 counts the units and word 24 counts unit 7's streams, so raising either by one
    // promises a record the blob does not hold. The cut at 60 falls 20 bytes into the description
    // that starts at 40.
    const std::string good =
        data_writer::write_baked_lighting("unit 7\nstream 0 ff102030 ff405060\nunit 8\n");
    // Unit 7's record at 16, its stream's mesh index at 32 and description at 40.
    expect_refusals(
        good,
        {
            {"intact", [](std::string&) {}, nullptr},
            {"a cut header", [](std::string& b) { b.resize(10); }, "it is shorter than its header"},
            {"a third unit", overwrite_word(8, 3), "a unit record runs past its end"},
            {"a second stream", overwrite_word(24, 2), "a stream runs past its end"},
            {"a cut description", [](std::string& b) { b.resize(60); },
             "a stream runs past its end"},
            {"a render target", overwrite_word(40, 1),
             "a stream is not a vertex stream holding its own data"},
            {"data elsewhere", overwrite_word(40 + 24, 0),
             "a stream is not a vertex stream holding its own data"},
            {"more elements", overwrite_word(40 + 16, 1000), "a stream's data runs past its end"},
            {"huge elements", overwrite_word(40 + 20, 0xFFFFFFFFu),
             "a stream's data runs past its end"},
        },
        load_baked_lighting_resource, "Baked lighting", "lighting/hurt",
        [](void* loaded, Allocator& allocator) {
            // Unit 8 has no streams, so the count ends at 1; without it, a walk that finds nothing
            // would pass.
            u32 streams = 0;
            walk_baked_lighting(static_cast<u8*>(loaded), [&](u64 id, u32, RenderVertexStream& s) {
                EXPECT_EQ(id, 7u);
                EXPECT_EQ(s.source, &s + 1) << "the description points at its data";
                // Colour ff102030 lies in memory with its lowest byte first.
                EXPECT_EQ(std::memcmp(s.source, "\x30\x20\x10\xff", 4), 0);
                ++streams;
            });
            EXPECT_EQ(streams, 1u);
            unload_baked_lighting_resource(nullptr, loaded, allocator, nullptr);
        });
}

} // namespace
} // namespace korvalin::test
