// Terrain decoration: the render side's updates over a 64 x 64 terrain with texels injected by a
// device that reads back what the test gives it (cells wanted around observers, sampled into the
// ring of slots, filled two updates later, retired, dropped), the cell quadtree, and the game side
// with its script table in a world.
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "render_objects/render_objects_script_api.h"
#include "render_objects/render_terrain_decoration.h"
#include "render_objects/terrain.h"
#include "render_objects/terrain_decoration.h"
#include "renderer/core/render_settings.h"
#include "renderer/device/render_device.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/layer_config.h"
#include "renderer/twins/render_terrain.h"
#include "script/math/math_tables.h"
#include "script/script_objects.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/log_capture.h"
#include "tests/support/lua_run.h"
#include "tests/support/render_globals_scope.h"
#include "tests/support/terrain_fixture.h"
#include "world/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

namespace korvalin::test {
namespace {

// The one handle that OneTerrain answers for. Others, such as 3, resolve to null there, which is
// how a test names a terrain that does not exist.
constexpr u32 terrain_handle = 7;

// Reads back the texels the test set: each read of a pair gives sample 0, then sample 1, in
// bytes bytes.
class TexelDevice final : public RenderDevice {
public:
    bool initialize(const RenderDeviceSettings*) override { return true; }
    void present(i32) override {}
    void dispatch_resource_contexts(u32, RenderResourceContext* const*) override {}
    void dispatch(u32, RenderContext* const*) override {}
    // The pixels come from the caller's allocator, so freeing them is up to the caller. The
    // counter picks the texture: even reads give sample 0 and odd ones sample 1, which is right as
    // long as both of a pair are read, in that order.
    void read_texture(RenderResource*, Allocator* allocator, void** pixels, bool) override {
        const std::vector<u8>& source = samples[reads++ % 2];
        auto* out = static_cast<u8*>(allocator->allocate(bytes, 4).pointer);
        std::memcpy(out, source.data(), std::min<u64>(bytes, source.size()));
        *pixels = out;
    }

    std::vector<u8> samples[2] = {std::vector<u8>(4 * decoration_samples, 0),
                                  std::vector<u8>(4 * decoration_samples, 0)};
    // The size of each read-back, which a test can change to imitate a texture of other
    // dimensions. The copy takes the smaller of this and the sample's own size, so neither buffer
    // is overrun.
    u64 bytes = 4 * decoration_samples;
    u32 reads = 0;
};

// Answers handle lookups in place of a render world. It holds a plain pointer, so a test that
// builds another terrain has to set it again.
class OneTerrain final : public RenderObjectResolver {
public:
    RenderObject* object_for_handle(u32 handle) override {
        return handle == terrain_handle ? terrain : nullptr;
    }
    u32 slot_for_handle(u32 handle) override { return handle; }

    RenderObject* terrain = nullptr;
};

// A terrain 64 wide around the origin whose layer 1 grows mesh 0 on sub-layer 0; the sample's
// weights pick sub-layer 0 everywhere. The render configuration has "default" and a
// "terrain_undergrowth" that records nothing.
class Decorations : public ::testing::Test {
protected:
    Decorations() {
        // Sample 0 holds the heights, 128 in each byte. Sample 1 holds the weights: the first byte
        // of each texel is 255 and the other three stay 0, which gives sub-layer 0 the full
        // weight.
        device.samples[0].assign(4 * decoration_samples, 128);
        for (u32 g = 0; g < decoration_samples; ++g)
            device.samples[1][4 * g] = 255;
        Layer layer;
        layer.name = IdHash32("decoration_sampling").id;
        layer.sort_key = u64(1) << sort_key::layer_shift;
        PodArray<Layer> list(default_allocator());
        list.push_back(layer);
        layers.add(IdHash32("default").id, list);
        generators.load(generator_config.root(), nullptr, nullptr, GeneratorServices{});
        auto* mesh = make_object<MeshDatabaseEntry>(default_allocator(), default_allocator());
        meshes.push_back(mesh);
        settings.layer_count = 2;
        settings.layers[0].kind = terrain_layer_height;
        settings.layers[1].kind = terrain_layer_material;
        // The settings start zeroed, and a mesh index of 0 would name the real mesh 0. So each of
        // the four entries of each sub-layer is first set to -1 with density 0, and then a single
        // one is given the mesh.
        for (TerrainSubLayer& sub_layer : settings.layers[1].sub_layers) {
            std::fill(sub_layer.mesh_indices, sub_layer.mesh_indices + 4, -1);
            std::fill(sub_layer.densities, sub_layer.densities + 4, 0.0f);
        }
        settings.layers[1].sub_layers[0].mesh_indices[0] = 0;
        settings.layers[1].sub_layers[0].densities[0] = 1.0f;
        // 32 is half the terrain's width and 4 its height scale, which turns the half-height
        // texels into about 2 units.
        terrain = make_render_terrain(tree, 32.0f, 4.0f, settings, &meshes);
        resolver.terrain = terrain.get();
        DecorationServices services;
        services.device = &device;
        services.generators = &generators;
        services.layer_configs = &layers;
        decoration = std::make_unique<RenderTerrainDecoration>(default_allocator(), services);
        resources = device.new_resource_context();
        context = device.new_context();
    }
    // The removal goes through apply, which is handed both contexts, so these are released after
    // the decoration is gone. A test that has already removed the terrain, or that did not add it,
    // sends the message here all the same, so it must do no harm then. The meshes were made by the
    // constructor and are deleted last.
    ~Decorations() override {
        decoration->release_resources(decoration.get(), resources);
        send(decoration_remove_terrain, terrain_handle);
        decoration.reset();
        device.release_context(context);
        device.release_resource_context(resources);
        for (MeshDatabaseEntry* mesh : meshes)
            delete_object(default_allocator(), mesh);
    }

    // Builds one payload that fits the kinds used here: 8 bytes of head left at 0, the handle or
    // observer id at 8 and the position at 12, 24 bytes in all. apply is called directly, without
    // a stream, so the effect can be checked as soon as this returns.
    void send(u32 kind, u32 word = 0, const Vector3& position = {0, 0, 0}) {
        u8 payload[24] = {};
        std::memcpy(payload + 8, &word, 4);
        std::memcpy(payload + 12, &position, 12);
        decoration->apply(kind, payload, CustomMessageFrame{&resolver, resources, context});
    }
    void updates(u32 count) {
        for (u32 i = 0; i < count; ++i)
            send(decoration_update);
    }
    void set_density(f32 density) {
        render_settings()->find(IdHash32("lod_decoration_density").id)->set_number(density);
    }
    // A key of -1 marks an empty slot. The keys go into a set, so two slots sampling the same cell
    // would count once, and a size of 2 means two different cells.
    std::set<u32> slot_keys() const {
        std::set<u32> keys;
        for (u32 i = 0; i < 3; ++i) {
            if (decoration->slot(i).key != -1)
                keys.insert(u32(decoration->slot(i).key));
        }
        return keys;
    }

    // Declared first, so the setting that set_density looks up exists before the other members are
    // built and outlives them.
    RenderGlobalsScope globals{"lod_decoration_density = 1.0"};
    TexelDevice device;
    CompiledConfig generator_config{"terrain_undergrowth = { modifiers = [] }"};
    ResourceGenerators generators{default_allocator()};
    LayerConfigs layers{default_allocator()};
    std::vector<TerrainPatchNode> tree = full_patch_tree(0, 0.0f, 4.0f);
    Array<MeshDatabaseEntry*> meshes{default_allocator()};
    TerrainSettings settings{};
    std::unique_ptr<RenderTerrain> terrain;
    OneTerrain resolver;
    std::unique_ptr<RenderTerrainDecoration> decoration;
    RenderResourceContext* resources;
    RenderContext* context;
};

TEST_F(Decorations, ACellAppearsTwoUpdatesAfterItWasWantedAndGoesWithoutObservers) {
    send(decoration_add_terrain, terrain_handle);
    ASSERT_EQ(decoration->terrains().size(), 1u);
    // The sampling targets are made when the terrain is added, before there is an observer or an
    // update.
    EXPECT_NE(decoration->slot(0).targets[0].handle, no_render_handle);
    send(decoration_create_observer, 0, {3, 3, 50});
    // Each update samples one wanted cell into the next of the three slots. After two of them two
    // cells are in flight, and nothing has been read back.
    updates(2);
    EXPECT_TRUE(decoration->active_cells().empty());
    EXPECT_EQ(slot_keys().size(), 2u);
    EXPECT_EQ(device.reads, 0u);
    updates(1);
    ASSERT_EQ(decoration->active_cells().size(), 1u);
    // The third update comes round to the slot filled by the first and reads its pair, heights and
    // weights, which makes two reads for one cell.
    EXPECT_EQ(device.reads, 2u);
    const DecorationCell& cell = *decoration->cells()[decoration->active_cells()[0]];
    EXPECT_EQ(cell.terrain, terrain.get());
    ASSERT_EQ(cell.batches.size(), 1u);
    // Full weight and density 1 let each sample place one instance; a lower weight or density
    // would thin them out.
    EXPECT_EQ(cell.batches[0].instance_count, decoration_samples);
    // A 16 x 16 cell: flat texels at half height, the box one unit above them.
    EXPECT_EQ(cell.box_max[0] - cell.box_min[0], 16.0f);
    // The height is split over two bytes, the second worth 1/255 of the first: 0.50196 + 0.00197 =
    // 0.50393, times the height scale 4 gives 2.0157, and the added unit makes 3.0157. The box is
    // relative to the cell, so the transform's z is added before comparing.
    EXPECT_FLOAT_EQ(cell.transform.m[3][2] + cell.box_max[2],
                    (128 / 255.0f + 128 / 255.0f / 255.0f) * 4.0f + 1.0f);
    // Every update fills one more cell, never one twice.
    updates(10);
    std::set<u32> keys;
    for (u32 index : decoration->active_cells())
        keys.insert(decoration->cells()[index]->key);
    // One cell from the third update and one from each of the ten after it.
    EXPECT_EQ(keys.size(), 11u);
    EXPECT_EQ(decoration->active_cells().size(), 11u);

    send(decoration_destroy_observer, 0);
    // A single update retires all the cells at once, although they were filled one by one. Their
    // records go to the free list.
    updates(1);
    EXPECT_TRUE(decoration->active_cells().empty());
    EXPECT_EQ(decoration->free_cells().size(), 11u);
    // The id comes back active.
    send(decoration_create_observer, 0, {3, 3, 0});
    EXPECT_TRUE(decoration->observers()[0].active);
}

TEST_F(Decorations, ASampleWhoseCellIsNoLongerWantedIsDroppedUnread) {
    send(decoration_add_terrain, terrain_handle);
    send(decoration_create_observer, 0, {0, 0, 0});
    updates(1);
    // Moves the observer far off while the first cell is still in flight. When its slot comes
    // round, two updates after sampling, the cell is wanted no more and the slot is emptied
    // without asking the device for texels.
    send(decoration_move_observer, 0, {1000, 1000, 0});
    updates(3);
    EXPECT_TRUE(decoration->active_cells().empty());
    EXPECT_EQ(device.reads, 0u);
    EXPECT_TRUE(slot_keys().empty());
}

TEST_F(Decorations, AReadBackOfAnotherSizeDropsItsSample) {
    device.bytes = 32 * 32 * 4;
    send(decoration_add_terrain, terrain_handle);
    send(decoration_create_observer, 0, {0, 0, 0});
    updates(3);
    // Both textures are read before the sample is given up. No cell record is made for it, so
    // cells stays empty as well as the active list.
    EXPECT_EQ(device.reads, 2u);
    EXPECT_TRUE(decoration->active_cells().empty());
    EXPECT_TRUE(decoration->cells().empty());
}

TEST_F(Decorations, DensityZeroStopsNewCellsAndKeepsTheRing) {
    send(decoration_add_terrain, terrain_handle);
    send(decoration_create_observer, 0, {0, 0, 0});
    updates(3);
    ASSERT_EQ(decoration->active_cells().size(), 1u);
    u32 ring = decoration->ring_index();
    // Remembers which cells are waiting in the slots, to show that the pause neither drops nor
    // replaces them.
    std::set<u32> in_flight = slot_keys();
    set_density(0.0f);
    // Four updates and not three: a ring of three slots that kept turning would be back at the
    // same index after three, and the check below would miss it.
    updates(4);
    EXPECT_EQ(decoration->ring_index(), ring);
    EXPECT_EQ(slot_keys(), in_flight);
    EXPECT_EQ(decoration->active_cells().size(), 1u); // still drawn
    set_density(1.0f);
    // One update is enough to gain a cell, because the samples held through the pause are still
    // valid and the next slot is read at once.
    updates(1);
    EXPECT_EQ(decoration->ring_index(), (ring + 1) % 3);
    EXPECT_EQ(decoration->active_cells().size(), 2u);
}

TEST_F(Decorations, ARemovedTerrainsCellsAndSampleResourcesGoAtOnce) {
    send(decoration_add_terrain, terrain_handle);
    send(decoration_create_observer, 0, {0, 0, 0});
    updates(3);
    ASSERT_EQ(decoration->active_cells().size(), 1u);
    send(decoration_remove_terrain, terrain_handle);
    // No update is sent after the removal, so all that follows has to be done by the message
    // itself.
    EXPECT_TRUE(decoration->terrains().empty());
    EXPECT_TRUE(decoration->active_cells().empty());
    // The record remains in cells but lets go of its terrain, so it cannot reach one that may be
    // destroyed next.
    EXPECT_EQ(decoration->cells()[0]->terrain, nullptr);
    // The last terrain takes the read-back textures with it. The last slot and its second texture
    // are looked at, so a release that stopped early would show.
    EXPECT_EQ(decoration->slot(2).read_backs[1].handle, no_render_handle);
    // Handles that name no terrain are ignored, an unknown observer id too.
    send(decoration_add_terrain, 0xFFFFFFFFu);
    send(decoration_add_terrain, 3);
    send(decoration_move_observer, 9, {1, 1, 1});
    send(decoration_destroy_observer, 9);
    EXPECT_TRUE(decoration->terrains().empty());
    EXPECT_EQ(decoration->observers().size(), 1u);
}

TEST_F(Decorations, LayersAllOfKindZeroGiveNoCells) {
    // Layer 1 keeps its mesh and density and changes its kind alone, so the empty result comes
    // from the kind. The terrain has to be built again from the changed settings, and the resolver
    // pointed at it before the handle is sent.
    settings.layers[1].kind = terrain_layer_height;
    terrain = make_render_terrain(tree, 32.0f, 4.0f, settings, &meshes);
    resolver.terrain = terrain.get();
    send(decoration_add_terrain, terrain_handle);
    send(decoration_create_observer, 0, {0, 0, 0});
    updates(3);
    EXPECT_TRUE(slot_keys().empty());
    EXPECT_TRUE(decoration->active_cells().empty());
}

TEST_F(Decorations, WithoutTheGeneratorSamplingIsSkippedWithOneLog) {
    // Takes the generator away after the decoration was built with a pointer to the same object,
    // so the lookup has to cope with a generator that is gone by the time of sampling.
    generators.release(nullptr);
    LogCapture log;
    send(decoration_add_terrain, terrain_handle);
    send(decoration_create_observer, 0, {0, 0, 0});
    updates(4);
    EXPECT_TRUE(slot_keys().empty());
    // Four updates each find the generator absent, yet one line is expected: the complaint must
    // not come back with each frame. Lines that do not name the generator are left out of the
    // count.
    std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("terrain_undergrowth") != std::string::npos;
                            }),
              1);
}

// Keeps the records' order, so comparing two results also compares the order in which the cells
// were found.
std::vector<u32> keys_of(const PodArray<DecorationCellRecord>& records) {
    std::vector<u32> keys;
    for (const DecorationCellRecord& record : records)
        keys.push_back(record.key);
    return keys;
}

// A terrain at most 16 wide is a cell itself and, being the root, so are its four children; the
// observer's height changes nothing; keys follow the terrain's handle and the layer.
TEST(DecorationCells, ASmallTerrainsRootAndChildrenAreCellsAndHeightDoesNotMatter) {
    DecorationCandidate candidate{};
    candidate.terrain_handle = 3;
    candidate.layer_index = 1;
    const f32 centre[3] = {100, 50, 2};
    PodArray<DecorationCellRecord> ground(default_allocator()), high(default_allocator());
    RenderTerrainDecoration::collect_cells(centre, 16, 12, 0, 0, {101, 49, 0}, candidate, 16,
                                           ground);
    RenderTerrainDecoration::collect_cells(centre, 16, 12, 0, 0, {101, 49, 900}, candidate, 16,
                                           high);
    // The root and its four children, each with a key of its own, as the set further down checks.
    ASSERT_EQ(ground.size(), 5u);
    EXPECT_EQ(ground[0].size[0], 16.0f);
    EXPECT_EQ(ground[1].size[0], 8.0f);
    // The terrain is 16 by 12, so a child is 8 by 6 and its centre lies a quarter of each extent
    // from the root's: 100 - 4 = 96 and 50 - 3 = 47.
    EXPECT_EQ(ground[1].centre[0], 96.0f);
    EXPECT_EQ(ground[1].centre[1], 47.0f);
    EXPECT_EQ(keys_of(ground), keys_of(high));
    std::vector<u32> ground_keys = keys_of(ground);
    std::set<u32> distinct(ground_keys.begin(), ground_keys.end());
    EXPECT_EQ(distinct.size(), 5u);
    // Changes nothing but the layer. Two layers over the same ground must not share keys, or the
    // cell of one would be taken for the cell of the other.
    candidate.layer_index = 2;
    PodArray<DecorationCellRecord> other(default_allocator());
    RenderTerrainDecoration::collect_cells(centre, 16, 12, 0, 0, {101, 49, 0}, candidate, 16,
                                           other);
    EXPECT_NE(keys_of(other), keys_of(ground));
    // Far away: nothing.
    other.clear();
    // The observer is now 400 units from the centre along x. The list was emptied first, so an
    // empty result can come from this call alone.
    RenderTerrainDecoration::collect_cells(centre, 16, 12, 0, 0, {500, 49, 0}, candidate, 16,
                                           other);
    EXPECT_TRUE(other.empty());
}

// The game side in a world: observers reuse ids and reach the render side, terrains with a twin
// are announced and withdrawn, and the script table refuses what names nothing.
class WorldDecoration : public ::testing::Test {
protected:
    // Sets up two units that differ in their terrain flags: with 3 the terrain has a render twin,
    // with 0 it has none. The math tables are needed for the Vector3 arguments of the scripts.
    void SetUp() override {
        kit.add_material("units/ground", "material base shader=terrain\n");
        kit.add_unit("units/field", "node root\ndefault_material units/ground\n"
                                    "terrain flags=3 bounds=-8.0,-8.0,0.0,8.0,8.0,2.0 "
                                    "patch=0.0,2.0,4294967295,0,0,0 material=base\n");
        kit.add_unit("units/hidden", "node root\ndefault_material units/ground\n"
                                     "terrain flags=0 material=base\n");
        kit.rebuild();
        register_math_tables(lua);
        register_terrain_script_api(lua);
        // The script table asks for a live World, so the kind is registered here with a check that
        // accepts any object, and the kit's world is pushed as one.
        register_script_object_kind(
            lua, "World", [](const void*, const void*) { return true; }, nullptr);
        push_script_object(lua.state(), "World", kit.world.get());
        lua_setglobal(lua.state(), "world");
    }
    // Cuts the script's world object off while the world still exists, since the Lua state is
    // destroyed before the kit.
    void TearDown() override { clear_script_object(lua.state(), "World", kit.world.get()); }
    // Plays the messages posted so far and then finds the twin through its custom record, so each
    // call shows the state at that moment. Without the apply the twin would lag behind the game
    // side.
    const RenderTerrainDecoration& render_side() {
        kit.apply();
        auto* record = static_cast<CustomRenderRecord*>(
            kit.render.world.object_for_handle(kit.world->decoration()->description.handle));
        return *static_cast<const RenderTerrainDecoration*>(record->data);
    }
    std::string run(const std::string& source) { return run_lua(lua, source); }

    WorldKit kit;
    LuaEnvironment lua{default_allocator(), nullptr, LuaEnvironmentSettings{}};
};

TEST_F(WorldDecoration, ObserversReuseIdsAndAreActiveOnBothSides) {
    TerrainDecoration& decoration = *kit.world->decoration();
    EXPECT_EQ(TerrainDecoration::of_world(kit.world.get()), &decoration);
    EXPECT_EQ(decoration.create_observer({1, 2, 3}), 0u);
    EXPECT_EQ(decoration.create_observer({4, 5, 6}), 1u);
    decoration.destroy_observer(0);
    decoration.move_observer(1, {7, 8, 9});
    decoration.move_observer(5, {0, 0, 0}); // never made: ignored
    decoration.destroy_observer(5);
    // Id 0 was given up above, so it is handed out again before a new id 2 would be.
    EXPECT_EQ(decoration.create_observer({10, 11, 12}), 0u);
    // All the messages are played here in one go. The second creation of id 0 has to come after
    // its destruction, or the observer would end up inactive.
    const RenderTerrainDecoration& twin = render_side();
    ASSERT_EQ(twin.observers().size(), 2u);
    EXPECT_TRUE(twin.observers()[0].active);
    EXPECT_EQ(twin.observers()[0].position.x, 10.0f);
    EXPECT_TRUE(twin.observers()[1].active);
    EXPECT_EQ(twin.observers()[1].position.z, 9.0f);
}

TEST_F(WorldDecoration, TerrainsWithATwinAreAnnouncedAndWithdrawn) {
    Unit* field = kit.spawn("units/field");
    Unit* hidden = kit.spawn("units/hidden");
    ASSERT_TRUE(field && hidden);
    EXPECT_EQ(render_side().terrains().size(), 1u);
    // The hidden terrain was not announced, so its end must not withdraw the one that was.
    kit.world->destroy_unit(hidden);
    EXPECT_EQ(render_side().terrains().size(), 1u);
    kit.world->destroy_unit(field);
    EXPECT_TRUE(render_side().terrains().empty());
}

// Every kind read back through the body the twin reads, in the buffer and order it is posted in;
// each field holds a value no other field holds, so a writer that fills the wrong one shows here.
TEST_F(WorldDecoration, EveryMessageReadsBackThroughTheBodyItsTwinReads) {
    TerrainDecoration& decoration = *kit.world->decoration();
    // Plays what the world's set-up has posted, so the buffers read below hold the messages of
    // this test.
    kit.apply();
    Unit* field = kit.spawn("units/field");
    ASSERT_TRUE(field);
    u32 observer = decoration.create_observer({1, 2, 3});
    decoration.create_observer({4, 5, 6});
    decoration.move_observer(1, {7, 8, 9});
    decoration.destroy_observer(observer);
    decoration.update();

    // Filled from the announcement and compared with the withdrawal later on, so the update buffer
    // has to be read before the destroy buffer.
    u32 terrain = 0;
    auto observer_is = [](u32 id, f32 x, f32 z) {
        // Captures by value, because the returned check runs long after these parameters are gone.
        return [=](const u8* payload) {
            const auto& body = reflection_body<DecorationObserverBody>(payload);
            EXPECT_EQ(body.observer, id);
            EXPECT_EQ(body.position.x, x);
            EXPECT_EQ(body.position.z, z);
        };
    };
    struct Case {
        u32 kind;
        u64 size; // of the payload
        std::function<void(const u8* payload)> check;
    };
    constexpr u64 head = sizeof(ReflectionMessageHead);
    const Case update_buffer[] = {
        {decoration_add_terrain, head + sizeof(DecorationTerrainBody),
         [&](const u8* payload) {
             terrain = reflection_body<DecorationTerrainBody>(payload).terrain_handle;
         }},
        {decoration_create_observer, head + sizeof(DecorationObserverBody),
         observer_is(observer, 1, 3)},
        {decoration_create_observer, head + sizeof(DecorationObserverBody), observer_is(1, 4, 6)},
        {decoration_move_observer, head + sizeof(DecorationObserverBody), observer_is(1, 7, 9)},
        {decoration_destroy_observer, head + sizeof(DecorationObserverIdBody),
         [&](const u8* payload) {
             EXPECT_EQ(reflection_body<DecorationObserverIdBody>(payload).observer, observer);
         }},
        {decoration_update, head, [](const u8*) {}},
    };
    const Case destroy_buffer[] = {
        {decoration_remove_terrain, head + sizeof(DecorationTerrainBody),
         [&](const u8* payload) {
             EXPECT_EQ(reflection_body<DecorationTerrainBody>(payload).terrain_handle, terrain);
         }},
    };
    // Walks a buffer and matches the decoration's own messages one by one against the list, so a
    // wrong order fails as well as a wrong field. The buffer is rewound at both ends: to read from
    // its start, and to leave it there for the apply that plays it.
    auto read = [&](CommandBuffer& buffer, const Case* cases, size_t count) {
        buffer.rewind();
        CommandRecord record;
        size_t next = 0;
        while (buffer.next_record(record)) {
            // Other objects post to the same buffers, so records for another type or handle are
            // skipped and do not use up a case.
            if (reflection_head(record.payload).receiver_type !=
                    render_object_type_ids[render_type_custom] ||
                reflection_head(record.payload).handle != decoration.description.handle)
                continue;
            ASSERT_LT(next, count);
            const Case& c = cases[next++];
            SCOPED_TRACE(testing::Message() << "kind " << c.kind);
            EXPECT_EQ(record.kind, c.kind);
            EXPECT_EQ(record.payload_size, c.size);
            c.check(record.payload);
        }
        // Catches messages that were not posted; one too many is caught by the assertion inside
        // the loop.
        EXPECT_EQ(next, count);
        buffer.rewind();
    };
    read(kit.render.writer.stream()->update_buffer(0), update_buffer, std::size(update_buffer));
    kit.apply();
    // Shows that the announced number is the handle of the terrain's own render twin, not just
    // some value that matches in both messages.
    const RenderObject* object = kit.render.world.object_for_handle(terrain);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->type_id, render_object_type_ids[render_type_terrain]);

    kit.world->destroy_unit(field);
    read(kit.render.writer.stream()->destroy_buffer(), destroy_buffer, std::size(destroy_buffer));
    kit.apply();
}

TEST_F(WorldDecoration, TheScriptTableTakesALiveWorldAndActiveObservers) {
    // The ids run on across the two table names, 0 from one and 1 from the other, so both work on
    // the same observers. After a is destroyed its id 0 is given out again.
    EXPECT_EQ(run("local a = TerrainDecoration.create_observer(world, Vector3(1, 2, 3))\n"
                  "local b = LandscapeDecoration.create_observer(world, Vector3(4, 5, 6))\n"
                  "assert(a == 0 and b == 1)\n"
                  "TerrainDecoration.move_observer(world, b, Vector3(7, 8, 9))\n"
                  "TerrainDecoration.destroy_observer(world, a)\n"
                  "assert(TerrainDecoration.create_observer(world, Vector3(0, 0, 0)) == 0)\n"
                  "assert(type(Landscape.material) == 'function')\n"),
              "");
    ASSERT_EQ(kit.world->decoration()->observers().size(), 2u);
    EXPECT_EQ(kit.world->decoration()->observers()[1].position.y, 8.0f);
    // Observers 0 and 1 are active at this point, so 2 is the first id that names nothing. A
    // negative number, a fraction and a string are refused with the same words and not rounded or
    // converted.
    struct Case {
        const char* call;
        const char* error;
    } cases[] = {
        {"TerrainDecoration.create_observer(nil, Vector3(0, 0, 0))",
         "TerrainDecoration.create_observer: argument 1 must be a live world"},
        {"TerrainDecoration.move_observer(world, 2, Vector3(0, 0, 0))",
         "TerrainDecoration.move_observer: argument 2 must be an active observer id"},
        {"TerrainDecoration.move_observer(world, -1, Vector3(0, 0, 0))",
         "argument 2 must be an active observer id"},
        {"TerrainDecoration.destroy_observer(world, 0.5)",
         "TerrainDecoration.destroy_observer: argument 2 must be an active observer id"},
        {"TerrainDecoration.destroy_observer(world, 'x')", "an active observer id"},
    };
    for (const Case& c : cases)
        EXPECT_NE(run(c.call).find(c.error), std::string::npos) << c.call << ": " << run(c.call);
    // The first call succeeds and the same call then fails: an id stops being valid as soon as its
    // observer is destroyed, although its entry may be used again.
    EXPECT_EQ(run("TerrainDecoration.destroy_observer(world, 1)"), "");
    EXPECT_NE(run("TerrainDecoration.destroy_observer(world, 1)").find("active observer"),
              std::string::npos);
}

} // namespace
} // namespace korvalin::test
