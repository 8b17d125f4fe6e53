/*
 * Checks the path from a layer configuration's text to the commands that open its layers, and the
 * bits given to shader pass flag names. LayerConfigs turns each named list into layers whose sort
 * keys follow their position, and keeps the configurations ordered by name id. A render context
 * then writes one state block per layer, looking target names up in a resource set, so that
 * sorting by key puts a layer's state at its place in the frame. Names are compared as 32-bit ids
 * throughout, with 0 for none.
 */
#include "renderer/core/shader_pass_flags.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_resource_set.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/layer_config.h"
#include "renderer/world/viewport.h"
#include "tests/support/compiled_config.h"
#include "tests/support/doubles/recording_render_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/name_ids.h"
#include "tests/support/render_globals_scope.h"
#include "tests/support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::CompiledConfig;
using test::id32;

// Positions count from one, so key 0 belongs to no layer. With a shift of 55 the position has the
// top nine bits, which hold at most 511: the second layer's key is 2 << 55.
constexpr u64 layer_sort_key(u64 position_plus_one) {
    return position_plus_one << sort_key::layer_shift;
}

TEST(LayerConfigs, ReadLayersFromTheirKeysInConfigurationOrder) {
    test::RenderGlobalsScope globals("fancy = true");
    // The list mixes valid layers with values of the wrong type or case, which must fall back to
    // defaults and not stop the load. A static branch is replaced in place by its pass or fail
    // list, chosen from the render settings. With fancy on, the first branch adds one layer and
    // the second, having no fail list, adds none, so five layers remain.
    CompiledConfig config(R"(layer_configs = {
        main = [
            { name = "opaque"  sort = "BACK_FRONT"  render_targets = "albedo normal"
              depth_stencil_target = "depth"  resource_generator = "lighting"
              clear_flags = "DEPTH|STENCIL"  max_resolve_count = 2  invalidate_targets = true }
            { type = "static_branch"  render_settings = { fancy = true }
              pass = [{ name = "fancy"  sort = "EXPLICIT"  render_targets = ["a", "b", "c"]
                        clear_flags = ["SURFACE", "DEPTH"] }]
              fail = [{ name = "plain" }] }
            { name = "third"  sort = "back_front"  render_targets = "a  b"
              clear_flags = ["SURFACE", "depth"]  max_resolve_count = 1.5
              invalidate_targets = "yes" }
            { type = "static_branch"  render_settings = { fancy = false }
              pass = [{ name = "never" }] }
            { name = "wrong_types"  sort = 1  render_targets = 7  clear_flags = 4
              depth_stencil_target = 3 }
            { render_targets = " leading" }
        ]
    })");
    test::TestAllocator allocator;
    {
        // The inner scope destroys the store before the allocator's live blocks are counted.
        LayerConfigs configs(allocator);
        configs.load(config.root().get("layer_configs"));
        LayerConfig* main = configs.find(id32("main"));
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(configs.find(id32("other")), nullptr);

        struct Case {
            u32 name;
            u32 sort_mode;
            std::vector<u32> targets; // slots 0 up to the first empty one
            u32 depth;
            u32 generator;
            i32 max_resolve_count;
            u32 clear_flags;
            bool invalidate;
        };
        // The defaults are front-to-back sorting, no targets, no generator, a resolve count of -1,
        // no clears and no invalidation. The layer "third" falls back to them for its lower-case
        // sort name, its count of 1.5 and its "yes", and keeps only the clear flag spelled in
        // capitals. The last layer has no name, and the space that leads its target list ends that
        // list at once.
        const Case cases[] = {
            {id32("opaque"),
             layer_sort_back_front,
             {id32("albedo"), id32("normal")},
             id32("depth"),
             id32("lighting"),
             2,
             clear_depth | clear_stencil,
             true},
            {id32("fancy"),
             layer_sort_explicit,
             {id32("a"), id32("b"), id32("c")},
             0,
             0,
             -1,
             clear_colour | clear_depth,
             false},
            {id32("third"), layer_sort_front_back, {id32("a")}, 0, 0, -1, clear_colour, false},
            {id32("wrong_types"), layer_sort_front_back, {}, 0, 0, -1, 0, false},
            {0, layer_sort_front_back, {}, 0, 0, -1, 0, false},
        };
        // Asserted before the loop, since cases is indexed by the layer's position.
        ASSERT_EQ(main->layers.size(), std::size(cases));
        for (u32 i = 0; i < main->layers.size(); ++i) {
            SCOPED_TRACE(i);
            const Layer& layer = main->layers[i];
            const Case& c = cases[i];
            EXPECT_EQ(layer.name, c.name);
            EXPECT_EQ(layer.sort_mode, c.sort_mode);
            EXPECT_EQ(layer.sort_key, layer_sort_key(i + 1)); // the third is 3 << 55 after a branch
            std::vector<u32> targets;
            // The slot limit is tested first, so a layer with all slots filled is not read past
            // its array.
            for (u32 slot = 0; slot < max_layer_render_targets && layer.render_targets[slot];
                 ++slot)
                targets.push_back(layer.render_targets[slot]);
            EXPECT_EQ(targets, c.targets);
            EXPECT_EQ(layer.depth_stencil_target, c.depth);
            EXPECT_EQ(layer.resource_generator, c.generator);
            EXPECT_EQ(layer.max_resolve_count, c.max_resolve_count);
            EXPECT_EQ(layer.clear_flags, c.clear_flags);
            EXPECT_EQ(layer.invalidate_targets, c.invalidate);
        }
        // Two spaces end the list: the name after them is not read.
        EXPECT_EQ(main->layers[2].render_targets[1], 0u);
        EXPECT_EQ(main->layers[2].render_targets[2], 0u);
    }
    EXPECT_EQ(allocator.live_blocks, 0u);
}

TEST(LayerConfigs, AreNumberedByNameAndBoundedByThePassData) {
    test::RenderGlobalsScope globals;
    // Nine configurations: the first seven by name are kept, one slot is left for the debug one.
    std::string text = "layer_configs = {";
    std::vector<u32> names;
    // Single letters give nine distinct names. Their ids, not their letters, decide which seven
    // stay.
    for (char c = 'a'; c < 'a' + 9; ++c) {
        text += std::string(1, c) + " = [{ name = \"only\" }] ";
        names.push_back(id32(std::string(1, c).c_str()));
    }
    text += "}";
    CompiledConfig config(text.c_str());
    test::LogCapture log;
    LayerConfigs configs(default_allocator());
    configs.load(config.root().get("layer_configs"));
    EXPECT_EQ(configs.configs().size(), 7u);
    // One line for each of the two configurations left out.
    EXPECT_EQ(log.lines().size(), 2u);

    PodArray<Layer> debug(default_allocator());
    debug.push_back(velmor_debug_layer());
    // Loading stops at seven, so this one takes the eighth and last slot. It is inserted by its
    // name id and not appended, which is why the indices are checked again below.
    configs.add(id32("velmor_debug"), debug);
    ASSERT_EQ(configs.configs().size(), 8u);
    for (u32 i = 0; i < configs.configs().size(); ++i) {
        EXPECT_EQ(configs.configs()[i].index, i);
        if (i > 0) {
            // Strictly ascending ids also rule out duplicates.
            EXPECT_LT(configs.configs()[i - 1].name, configs.configs()[i].name);
        }
    }
    // With eight stored, a further add changes nothing, and a lookup of the refused name gives
    // null.
    configs.add(id32("one_too_many"), debug);
    EXPECT_EQ(configs.configs().size(), 8u);
    EXPECT_EQ(configs.find(id32("one_too_many")), nullptr);

    const LayerConfig* found = configs.find(id32("velmor_debug"));
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found->layers.size(), 1u);
    const Layer& layer = found->layers[0];
    EXPECT_EQ(layer.name, id32("transparent"));
    EXPECT_EQ(layer.sort_mode, u32(layer_sort_back_front));
    EXPECT_EQ(layer.sort_key, layer_sort_key(1));
    EXPECT_EQ(layer.render_targets[0], id32("back_buffer"));
    EXPECT_EQ(layer.render_targets[1], 0u);
    EXPECT_EQ(layer.max_resolve_count, 0);

    // A reload rebuilds the store, and adding the debug configuration renumbers the others.
    CompiledConfig two("layer_configs = { a = [] b = [] }");
    configs.load(two.root().get("layer_configs"));
    ASSERT_EQ(configs.configs().size(), 2u);
    // The index is copied out, because inserting into the ordered list can shift the entry. Empty
    // configurations are stored too, so "a" has an index to compare.
    u32 a_before = configs.find(id32("a"))->index;
    configs.add(id32("velmor_debug"), debug);
    // If the debug id sorts before that of "a", then "a" moves up by one; otherwise its index
    // stays. An index therefore holds only until the next add or load.
    u32 below_a = id32("velmor_debug") < id32("a") ? 1 : 0;
    EXPECT_EQ(configs.find(id32("a"))->index, a_before + below_a);
}

TEST(LayerConfigs, CutLongTargetListsAndLayerCounts) {
    test::RenderGlobalsScope globals;
    std::string layers;
    // One layer more than fits, 512 in all. A position of 512 would need a tenth bit and be
    // shifted out of the 64-bit key.
    for (u32 i = 0; i < max_layers + 1; ++i)
        layers += "{ name = \"l\" } ";
    std::string text = "layer_configs = { many = [" + layers + "] wide = [" +
                       R"({ render_targets = "t0 t1 t2 t3 t4 t5 t6 t7 t8" }
                          { render_targets = ["t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
                                              "t8"] }])" +
                       " }";
    CompiledConfig config(text.c_str());
    test::LogCapture log;
    LayerConfigs configs(default_allocator());
    configs.load(config.root().get("layer_configs"));
    const LayerConfig* many = configs.find(id32("many"));
    ASSERT_EQ(many->layers.size(), max_layers);
    // The last layer kept has position 511, which sets all nine layer bits.
    EXPECT_EQ(many->layers[max_layers - 1].sort_key, layer_sort_key(max_layers));
    EXPECT_TRUE(log.contains("has more than 511 layers"));
    // Both spellings, the string and the list, name nine targets. The first eight are kept in
    // order, so slot 7 holds t7 and t8 is dropped.
    for (const Layer& layer : configs.find(id32("wide"))->layers)
        EXPECT_EQ(layer.render_targets[7], id32("t7"));
    EXPECT_TRUE(log.contains("names more than 8 render targets"));
}

// Holds what is needed to write layer states and read them back: three targets registered by name,
// a context and a viewport covering half of the width. Members are initialised in the order they
// are declared, so the allocator must stay ahead of the resource set and the context, and the
// template ahead of the viewport built from it.
struct LayerStates {
    LayerStates() : resources(allocator), context(allocator), viewport(from, allocator) {
        albedo.width = 8;
        resources.set(id32("albedo"), &albedo);
        resources.set(id32("normal"), &normal);
        resources.set(id32("depth"), &depth);
        viewport.set_rect(0.5f, 0.0f, 0.5f, 1.0f);
    }
    // The kinds of the commands, and the target pointer each binding command carries.
    void read(std::vector<u32>& kinds, std::vector<const void*>& targets) {
        CommandRecord record;
        // Starting over from the first record makes the result independent of earlier reads.
        context.commands().rewind();
        while (context.commands().next_record(record)) {
            kinds.push_back(record.kind);
            // The pointer sits 8 bytes into a render target command but at the start of a depth
            // stencil command. It is copied out as a 64-bit integer, and commands of other kinds
            // add no target.
            u64 address = 0;
            if (record.kind == render_command_set_render_target)
                std::memcpy(&address, record.payload + 8, 8);
            else if (record.kind == render_command_set_depth_stencil_target)
                std::memcpy(&address, record.payload, 8);
            else
                continue;
            targets.push_back(reinterpret_cast<const void*>(address));
        }
    }
    test::TestAllocator allocator;
    test::RecordingRenderDevice device;
    RenderTarget albedo, normal, depth;
    RenderResourceSet resources;
    RenderContext context;
    ViewportTemplate from{default_allocator()};
    Viewport viewport;
};

TEST(LayerStates, OpenEachLayerWithItsTargetsAndClears) {
    LayerStates t;
    RenderViewport twin(t.viewport, t.allocator);
    PodArray<Layer> layers(t.allocator);
    Layer first; // "albedo", an empty slot, then "normal": only albedo binds
    first.sort_key = layer_sort_key(1);
    first.render_targets[0] = id32("albedo");
    first.render_targets[2] = id32("normal");
    first.depth_stencil_target = id32("depth");
    first.clear_flags = clear_colour | clear_depth;
    first.invalidate_targets = true;
    layers.push_back(first);
    Layer second; // a name the set lacks binds null; nothing cleared or invalidated
    second.sort_key = layer_sort_key(2);
    second.render_targets[0] = id32("missing");
    second.render_targets[1] = id32("normal");
    second.depth_stencil_target = id32("missing");
    layers.push_back(second);
    layers.push_back(velmor_debug_layer());

    // The viewport twin was built after the fixture had set the rectangle, so it carries the
    // half-width rectangle that the payload check expects.
    t.context.set_layer_states(t.device, t.resources, layers, twin.rect());

    const PodArray<SortEntry>& entries = t.context.entries();
    ASSERT_EQ(entries.size(), 3u);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].flags, u32(sort_entry_state_block));
        EXPECT_EQ(entries[i].key, layers[i].sort_key);
    }
    // State blocks follow each other without a gap, and the last one is closed when the call
    // returns.
    EXPECT_EQ(entries[0].offset + entries[0].size, entries[1].offset);
    EXPECT_FALSE(t.context.state_block_open());

    std::vector<u32> kinds;
    std::vector<const void*> targets;
    t.read(kinds, targets);
    // Eleven commands open a layer. All eight target slots are bound even when a layer names one
    // target, so nothing bound by the layer before stays in place.
    std::vector<u32> one_layer = {render_command_set_viewports};
    one_layer.insert(one_layer.end(), 8, render_command_set_render_target);
    one_layer.push_back(render_command_set_depth_stencil_target);
    one_layer.push_back(render_command_set_max_resolve_count);
    std::vector<u32> expected = one_layer;
    // Only the first layer asks for these two, and invalidation must come before the clear, or it
    // would discard what was just cleared. With them the stream has 3 x 11 + 2 = 35 commands.
    expected.push_back(render_command_invalidate_targets);
    expected.push_back(render_command_clear);
    expected.insert(expected.end(), one_layer.begin(), one_layer.end());
    expected.insert(expected.end(), one_layer.begin(), one_layer.end());
    EXPECT_EQ(kinds, expected);

    // Each layer gives nine pointers, eight slots and the depth target. For the first these are
    // albedo, seven nulls and depth; "normal" is absent because the list ends at the empty slot
    // before it.
    std::vector<const void*> expected_targets = {&t.albedo};
    expected_targets.insert(expected_targets.end(), 7, nullptr);
    expected_targets.push_back(&t.depth);
    expected_targets.push_back(nullptr); // a missing name is not an empty slot: normal follows
    expected_targets.push_back(&t.normal);
    // Six unused slots and the missing depth target make seven nulls.
    expected_targets.insert(expected_targets.end(), 7, nullptr);
    // The debug layer's "back_buffer" is not in this set either.
    expected_targets.insert(expected_targets.end(), 9, nullptr);
    EXPECT_EQ(targets, expected_targets);

    // Payloads: the viewport's rectangle, the resolve budgets, the clear flags.
    CommandRecord record;
    std::vector<i32> budgets;
    t.context.commands().rewind();
    while (t.context.commands().next_record(record)) {
        if (record.kind == render_command_set_viewports) {
            // The payload is two words and then six floats. The second word equals 8, the byte at
            // which the rectangle starts.
            u32 head[2];
            f32 rect[6];
            std::memcpy(head, record.payload, 8);
            std::memcpy(rect, record.payload + 8, sizeof(rect));
            EXPECT_EQ(head[0], 1u);
            EXPECT_EQ(head[1], 8u);
            EXPECT_EQ(std::vector<f32>(rect, rect + 6),
                      std::vector<f32>({0.5f, 0.0f, 0.5f, 1.0f, 0.0f, 1.0f}));
        } else if (record.kind == render_command_set_max_resolve_count) {
            i32 budget;
            std::memcpy(&budget, record.payload, 4);
            budgets.push_back(budget);
        } else if (record.kind == render_command_clear) {
            u32 flags;
            std::memcpy(&flags, record.payload, 4);
            EXPECT_EQ(flags, u32(clear_colour | clear_depth));
        }
    }
    // The first two layers keep the default of -1, while the debug layer sets 0, so a budget of 0
    // is written out like the others.
    EXPECT_EQ(budgets, std::vector<i32>({-1, -1, 0}));
}

TEST(ShaderPassFlags, NamesOwnTheBitOfTheirFirstIndex) {
    test::RenderGlobalsScope globals;
    ShaderPassFlags& flags = *render_shader_pass_flags();
    // Bit 63 is kept for names that are not in the list, which leaves bits 0 to 62 for listed
    // ones.
    constexpr u64 unlisted = u64(1) << 63;
    EXPECT_EQ(shader_pass_flag_mask(id32("any")), unlisted); // an empty list
    CompiledConfig empty("flags = []");
    flags.load(empty.root().get("flags"));
    EXPECT_EQ(shader_pass_flag_mask(id32("any")), unlisted);

    // The second "decal" sits at index 2, yet the name keeps the bit of index 0. So "decal" is 1
    // << 0 = 1 and "outline" is 1 << 1 = 2.
    CompiledConfig config(R"(flags = ["decal", "outline", "decal"])");
    flags.load(config.root().get("flags"));
    flags.load(BinaryConfigValue{}); // nil leaves the list as it is
    struct Case {
        const char* name;
        u64 mask;
    };
    for (const Case& c : {Case{"decal", 1}, Case{"outline", 2}, Case{"other", unlisted}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shader_pass_flag_mask(id32(c.name)), c.mask);
        // Setting must keep the other bits, here bit 4, and clearing from all ones must drop just
        // the name's own bit. An unlisted name sets and clears bit 63 in the same way.
        EXPECT_EQ(set_shader_pass_flag_bit(0x10, id32(c.name), true), 0x10 | c.mask);
        EXPECT_EQ(set_shader_pass_flag_bit(~u64(0), id32(c.name), false), ~c.mask);
    }
}

TEST(ShaderPassFlags, NamesBeyondBit62ShareTheUnlistedBit) {
    test::RenderGlobalsScope globals;
    std::string text = "flags = [";
    // Sixty-six names are three more than the 63 bits available. Each of the three is logged and
    // mapped to bit 63, so they cannot be told apart from each other or from unlisted names.
    for (u32 i = 0; i < 66; ++i)
        text += "\"f" + std::to_string(i) + "\" ";
    text += "]";
    CompiledConfig config(text.c_str());
    test::LogCapture log;
    render_shader_pass_flags()->load(config.root().get("flags"));
    EXPECT_EQ(log.lines().size(), 3u); // f63, f64 and f65
    EXPECT_EQ(shader_pass_flag_mask(id32("f62")), u64(1) << 62);
    EXPECT_EQ(shader_pass_flag_mask(id32("f63")), u64(1) << 63);
    EXPECT_EQ(shader_pass_flag_mask(id32("f64")), u64(1) << 63); // not wrapped onto f0's bit
    EXPECT_EQ(shader_pass_flag_mask(id32("f0")), 1u);
}

} // namespace
} // namespace korvalin
