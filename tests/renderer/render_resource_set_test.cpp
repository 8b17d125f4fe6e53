/*
 * Loads lists of resource entries from configuration text into a RenderResourceSet and checks what
 * each name then finds. A set mixes descriptions it built and owns, pointers handed to it with set
 * or add_all, textures owned by a resource manager, and aliases to entries of the same set. The
 * tests follow these kinds through load, GPU allocation, release, clear and copy. Counting
 * allocators show that owned descriptions are freed once and borrowed ones are left alone. Loading
 * also reads global render settings, so each test opens a settings scope before it loads.
 */
#include "foundation/text/id_hash.h"
#include "renderer/device/render_resource_set.h"
#include "renderer/resources/render_resource.h"
#include "renderer/resources/render_resource_context.h"
#include "tests/support/compiled_config.h"
#include "tests/support/doubles/recording_render_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_resources.h"
#include "tests/support/name_ids.h"
#include "tests/support/render_globals_scope.h"
#include "tests/support/test_allocator.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::CompiledConfig;
using test::id32;

// The cast checks no kind, so it is for names whose first entry is a render target. A missing name
// is reported with the name itself, since the failure would otherwise point at this helper.
const RenderTarget* target(const RenderResourceSet& set, const char* name) {
    const RenderResource* found = set.find(id32(name));
    EXPECT_NE(found, nullptr) << name;
    return static_cast<const RenderTarget*>(found);
}

TEST(RenderResourceSet, ReadsRenderTargetsAndTexturesFromTheirKeys) {
    // The fraction in 720.9 is there to show that sizes are cut and not rounded, and the plain
    // number to show what happens when a setting is not a size.
    test::RenderGlobalsScope globals("size = [1280, 720.9]  scalar = 3");
    // The entries pair up where the two types read a key differently. DEPTH16 gives format 20 for
    // a target but 0 for a texture, and image_3d with four layers works for a target while a
    // texture falls back to a flat image of depth 1. A cube has six layers whatever the entry
    // says.
    CompiledConfig config(R"(list = [
        { name = "lower"  type = "render_target"  format = "r8g8b8a8" }
        { name = "plain"  type = "render_target" }
        { name = "depth16"  type = "render_target"  format = "DEPTH16" }
        { name = "texture_depth16"  type = "texture"  format = "DEPTH16" }
        { name = "texture_plain"  type = "texture" }
        { name = "volume"  type = "render_target"  image_type = "image_3d"  layers = 4 }
        { name = "texture_volume"  type = "texture"  image_type = "image_3d" }
        { name = "cube"  type = "render_target"  image_type = "image_cube"  layers = 4 }
        { name = "texture_cube"  type = "texture"  image_type = "image_cube"  format = "R16F" }
        { name = "aligned"  type = "render_target"  width = 1000  width_align = 64
          height = 1024  height_align = 64 }
        { name = "unaligned_default"  type = "render_target"  width_align = 8 }
        { name = "zero_align"  type = "render_target"  width = 10  width_align = 0 }
        { name = "from_setting"  type = "render_target"  size_from_render_setting = "size"
          width = 8  height_align = 16 }
        { name = "not_a_size"  type = "render_target"  size_from_render_setting = "scalar"
          width = 8  height = 8 }
        { name = "wrong_types"  type = "render_target"  width = "wide"  mip_levels = 2.5
          format = 3  layers = 9 }
    ])");
    test::TestAllocator allocator;
    test::LogCapture log;
    RenderResourceSet set(allocator);
    // Without a resource context no GPU resources are made, which is why the handles below are
    // still unset.
    set.load(config.root().get("list"), nullptr, nullptr, nullptr);

    struct Case {
        const char* name;
        u32 kind;
        u32 format;
        u32 width, height;
        u32 image_type;
        u32 layers; // the depth of a texture
    };
    constexpr u32 none = 0xFFFFFFFFu; // -1, the default size
    // Widths are aligned upwards: 1000 becomes 1024, the next multiple of 64, and 1024 stays. The
    // size setting beats the entry's own width of 8, and its height is cut to 720 before the
    // alignment to 16; rounded up to 721 it would have ended as 736. A setting that is not a size
    // leaves the entry's own 8 by 8. Values of the wrong type count as absent, so wrong_types ends
    // with the defaults, and its nine layers are dropped because a flat image has one.
    const Case cases[] = {
        {"lower", render_resource_render_target, 0, none, none, 0, 1},
        {"plain", render_resource_render_target, 37, none, none, 0, 1},
        {"depth16", render_resource_render_target, 20, none, none, 0, 1},
        {"texture_depth16", render_resource_texture, 0, none, none, 0, 1},
        {"texture_plain", render_resource_texture, 37, none, none, 0, 1},
        {"volume", render_resource_render_target, 37, none, none, 1, 4},
        {"texture_volume", render_resource_texture, 37, none, none, 0, 1},
        {"cube", render_resource_render_target, 37, none, none, 2, 6},
        {"texture_cube", render_resource_texture, 13, none, none, 2, 6},
        {"aligned", render_resource_render_target, 37, 1024, 1024, 0, 1},
        {"unaligned_default", render_resource_render_target, 37, 8, none, 0, 1},
        {"zero_align", render_resource_render_target, 37, 10, none, 0, 1},
        {"from_setting", render_resource_render_target, 37, 1280, 720, 0, 1},
        {"not_a_size", render_resource_render_target, 37, 8, 8, 0, 1},
        {"wrong_types", render_resource_render_target, 37, none, none, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RenderResource* found = set.find(id32(c.name));
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->kind, c.kind);
        EXPECT_EQ(found->handle, no_render_handle);
        // A texture keeps in depth what a render target keeps in layers, so the two need separate
        // checks against the same column.
        if (c.kind == render_resource_texture) {
            const auto& texture = *static_cast<const RenderTexture*>(found);
            EXPECT_EQ(texture.pixel_format, c.format);
            EXPECT_EQ(texture.width, c.width);
            EXPECT_EQ(texture.image_type, c.image_type);
            EXPECT_EQ(texture.depth, c.layers);
            EXPECT_EQ(texture.mip_levels, 1u);
        } else {
            const auto& target = *static_cast<const RenderTarget*>(found);
            EXPECT_EQ(target.pixel_format, c.format);
            EXPECT_EQ(target.width, c.width);
            EXPECT_EQ(target.height, c.height);
            EXPECT_EQ(target.image_type, c.image_type);
            EXPECT_EQ(target.layers, c.layers);
            EXPECT_EQ(target.mip_levels, 1u);
            EXPECT_EQ(target.sample_count, 1u);
        }
    }
    EXPECT_TRUE(log.contains("zero_align': width_align 0 counts as 1"));
    EXPECT_TRUE(log.contains("render setting 'scalar' is not a size"));
}

TEST(RenderResourceSet, ReadsClearColoursOfAnyNumberAndLength) {
    test::RenderGlobalsScope globals;
    // Integers are taken as floats, a short list is filled up with zeros, and a text gives four
    // zeros. The hint has to be a real true: the number 1 in the last entry leaves it at 0.
    CompiledConfig config(R"(list = [
        { name = "integers"  type = "render_target"  clear_color = [1, 0, 0, 1]
          hint_needs_clearing = true }
        { name = "short"  type = "render_target"  clear_color = [0.5, 0.25] }
        { name = "text"  type = "render_target"  clear_color = "red"  hint_needs_clearing = 1 }
    ])");
    RenderResourceSet set(default_allocator());
    set.load(config.root().get("list"), nullptr, nullptr, nullptr);
    auto colour = [&](const char* name) {
        const RenderTarget* found = target(set, name);
        return std::vector<f32>(found->clear_colour, found->clear_colour + 4);
    };
    EXPECT_EQ(colour("integers"), std::vector<f32>({1, 0, 0, 1}));
    EXPECT_EQ(colour("short"), std::vector<f32>({0.5f, 0.25f, 0, 0}));
    EXPECT_EQ(colour("text"), std::vector<f32>({0, 0, 0, 0}));
    EXPECT_EQ(target(set, "integers")->hint_needs_clearing, 1);
    EXPECT_EQ(target(set, "text")->hint_needs_clearing, 0);
}

TEST(RenderResourceSet, SizedTargetsFollowTheirSourceOnEachSwapChain) {
    test::RenderGlobalsScope globals;
    // The entries vary one key at a time against a source of 1280 by 720. The half entry also asks
    // for a cube and seven mip levels, so that taking over the source's values can be seen.
    CompiledConfig config(R"(list = [
        { name = "source"  type = "render_target"  width = 1280  height = 720  format = "R32F"
          mip_levels = 3 }
        { name = "tiny"  type = "render_target"  width = 2  height = 2 }
        { name = "half"  type = "render_target"  depends_on = "source"  w_scale = 0.5
          h_scale = 0.5  image_type = "image_cube"  mip_levels = 7 }
        { name = "third"  type = "render_target"  depends_on = "source"  w_scale = 0.3333 }
        { name = "third_aligned"  type = "render_target"  depends_on = "source"
          w_scale = 0.3333  width_align = 8 }
        { name = "own_format"  type = "render_target"  depends_on = "source"  format = "R16F" }
        { name = "quarter_of_tiny"  type = "render_target"  depends_on = "tiny"  w_scale = 0.25 }
        { name = "of_parent"  type = "render_target"  depends_on = "outer" }
        { name = "of_nothing"  type = "render_target"  depends_on = "missing" }
    ])");
    RenderTarget outer;
    RenderResourceSet parent(default_allocator());
    // The parent set stands in for an outer scope: a dependency not found in the set being loaded
    // is looked for here, and of_parent needs it.
    parent.set(id32("outer"), &outer);
    test::LogCapture log;
    RenderResourceSet set(default_allocator());
    set.load(config.root().get("list"), nullptr, nullptr, &parent);

    test::RecordingRenderDevice device;
    struct Case {
        const char* name;
        u32 width, height, format;
    };
    // 1280 * 0.3333 = 426.6 gives 427, and aligned to 8 that is 432. A quarter of 2 is 0.5, which
    // gives 1 and not 0. Where the entry names no format it takes the source's: 1 for R32F, or 37,
    // the default that tiny itself received.
    const Case cases[] = {
        {"half", 640, 360, 1},          {"third", 427, 720, 1},
        {"third_aligned", 432, 720, 1}, {"own_format", 1280, 720, 13},
        {"quarter_of_tiny", 1, 2, 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderResource* found = set.find(id32(c.name));
        ASSERT_NE(found, nullptr);
        ASSERT_EQ(found->kind, u32(render_resource_sized_render_target));
        // Resolving writes the size into the description it is given, so it works on a copy and
        // the set's own entry stays as loaded, ready for another swap chain.
        SizedRenderTarget copy = *static_cast<SizedRenderTarget*>(found);
        copy.swap_chain = 0;
        RenderResource::resolve_size(copy, device);
        EXPECT_EQ(copy.width, c.width);
        EXPECT_EQ(copy.height, c.height);
        EXPECT_EQ(copy.pixel_format, c.format);
    }
    // The source's image type and mip levels replace the target's own.
    SizedRenderTarget half = *static_cast<SizedRenderTarget*>(set.find(id32("half")));
    half.swap_chain = 0;
    RenderResource::resolve_size(half, device);
    EXPECT_EQ(half.image_type, 0u);
    EXPECT_EQ(half.mip_levels, 3u);

    // The dependency is a plain pointer to the parent's resource and not a copy, so that resource
    // has to outlive this set.
    EXPECT_EQ(static_cast<SizedRenderTarget*>(set.find(id32("of_parent")))->dependency, &outer);
    EXPECT_EQ(set.find(id32("of_nothing")), nullptr);
    EXPECT_TRUE(log.contains("'of_nothing' depends on a resource found in neither set"));
}

TEST(RenderResourceSet, StaticBranchesAndOddEntriesReadAsTheirRulesSay) {
    test::RenderGlobalsScope globals("fancy = true");
    // The outer branch matches fancy = true and takes its pass list. The inner one asks for false,
    // so its fail list supplies "nested", while "wrong" and "failed" must not appear. Branches
    // without a chosen list, or with an empty one, add nothing.
    CompiledConfig config(R"(list = [
        { type = "static_branch"  platform = "win32" }
        { type = "static_branch"  render_settings = { fancy = true }  pass = [
            { type = "static_branch"  render_settings = { fancy = false }
              pass = [{ name = "wrong"  type = "render_target" }]
              fail = [{ name = "nested"  type = "render_target"  width = 1 }] }
            { name = "passed"  type = "texture" } ]
          fail = [{ name = "failed"  type = "texture" }] }
        { type = "static_branch"  pass = [] }
        { type = "render_target"  width = 5 }
        { name = "odd"  type = "vertex_stream" }
        { name = "untyped" }
        { name = "twice"  type = "render_target"  width = 1 }
        { name = "twice"  type = "render_target"  width = 2 }
        { name = "twice"  type = "texture" }
        { name = "early_alias"  type = "alias"  aliased_resource = "passed_later" }
    ])");
    test::LogCapture log;
    RenderResourceSet set(default_allocator());
    set.load(config.root().get("list"), nullptr, nullptr, nullptr);

    std::vector<u32> names;
    for (const ResourceEntry& entry : set.entries())
        names.push_back(entry.name);
    // Entries of an unknown type or without a type stay in the list but find nothing, and so does
    // an alias whose target is not there. The nameless entry is missing altogether, which leaves
    // eight.
    std::vector<u32> expected = {id32("nested"),  id32("passed"),     id32("odd"),
                                 id32("untyped"), id32("twice"),      id32("twice"),
                                 id32("twice"),   id32("early_alias")};
    // The set keeps its entries ordered by the hash of the name and not by their place in the
    // list, so the expected hashes are sorted before the comparison.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(target(set, "nested")->width, 1u);
    EXPECT_EQ(set.find(id32("odd")), nullptr);
    EXPECT_EQ(set.find(id32("untyped")), nullptr);
    EXPECT_EQ(set.find(id32("early_alias")), nullptr);
    // Of three entries of one name the first is found.
    EXPECT_EQ(set.find(id32("twice"))->kind, u32(render_resource_render_target));
    // Width 1 belongs to the first "twice" in the text: sorting by name must keep entries of one
    // name in the order they were loaded, or another one could be found.
    EXPECT_EQ(target(set, "twice")->width, 1u);
    EXPECT_TRUE(log.contains("A resource entry without a name is left out"));
    EXPECT_TRUE(log.contains("Alias 'early_alias' names no resource of its set"));
}

// A loaded texture resource: the bytes of a texture description, as the manager holds them.
std::string texture_bytes() {
    RenderTexture texture(default_allocator());
    // A recognisable handle, so that tests can see that neither loading nor releasing a set
    // touches a texture owned by the manager.
    texture.handle = 0x00000007;
    return std::string(reinterpret_cast<const char*>(&texture), sizeof(texture));
}

TEST(RenderResourceSet, ClearKeepsWhatWasSetAndDropsTheRestWithItsAliases) {
    test::RenderGlobalsScope globals;
    test::MemoryResources resources;
    resources.add("texture", "noise", texture_bytes());
    // Covers the kinds of ownership side by side: two built descriptions, a loaded texture, one
    // that was not loaded, and aliases to a built and to a set resource.
    CompiledConfig config(R"(list = [
        { name = "hdr"  type = "render_target"  width = 64  height = 64 }
        { name = "lut"  type = "texture"  width = 16  height = 16 }
        { name = "noise"  type = "texture"  resource = "noise" }
        { name = "gone"  type = "texture"  resource = "not_loaded" }
        { name = "scene"  type = "alias"  aliased_resource = "hdr" }
        { name = "screen"  type = "alias"  aliased_resource = "back_buffer" }
        { name = "sized"  type = "render_target"  depends_on = "back_buffer" }
    ])");
    void* noise = resources.manager().get(IdHash64("texture").id, IdHash64("noise").id);
    // Declared outside the inner scope because the set merely points to it and must not free it.
    BackBufferTarget back_buffer;
    test::TestAllocator allocator;
    {
        RenderResourceSet set(allocator);
        // Set before the load, since "screen" and "sized" look it up by name while loading. It
        // survives clear, so the second round finds it again.
        set.set(id32("back_buffer"), &back_buffer);
        // Taken with the one set entry in place, so the count covers that entry's storage. After
        // each clear the count must come back to this number, or a description was leaked.
        u64 empty_blocks = allocator.live_blocks;
        test::RecordingRenderDevice device;
        for (int load = 0; load < 2; ++load) { // a reload leaves nothing of the first behind
            SCOPED_TRACE(load);
            RenderResourceContext* context = device.new_resource_context();
            // With a context given, load also allocates the GPU resources of the descriptions it
            // built.
            set.load(config.root().get("list"), &resources.manager(), context, nullptr);
            EXPECT_EQ(set.find(id32("noise")), noise);
            EXPECT_EQ(set.find(id32("gone")), nullptr);
            EXPECT_EQ(set.find(id32("scene")), set.find(id32("hdr")));
            EXPECT_EQ(set.find(id32("screen")), &back_buffer);
            // Built descriptions get their GPU resources; the loaded texture keeps its own.
            EXPECT_NE(set.find(id32("hdr"))->handle, no_render_handle);
            EXPECT_NE(set.find(id32("lut"))->handle, no_render_handle);
            EXPECT_EQ(set.find(id32("noise"))->handle, 7u);

            // Comes before clear, which takes no context and so could write no destroy commands.
            // The descriptions stay after the release and have just lost their handles.
            set.release_owned(*context);
            EXPECT_EQ(set.find(id32("hdr"))->handle, no_render_handle);
            EXPECT_EQ(set.find(id32("lut"))->handle, no_render_handle);
            EXPECT_EQ(set.find(id32("noise"))->handle, 7u);
            device.release_resource_context(context);

            set.clear();
            ASSERT_EQ(set.entries().size(), 1u);
            // Entries that came from the list are gone, the aliases among them, even "screen",
            // whose target is still there.
            EXPECT_EQ(set.find(id32("back_buffer")), &back_buffer);
            EXPECT_EQ(allocator.live_blocks, empty_blocks);
        }
        // The loaded texture is still the manager's.
        EXPECT_EQ(static_cast<RenderResource*>(noise)->handle, 7u);
    }
    EXPECT_EQ(allocator.live_blocks, 0u);
}

TEST(RenderResourceSet, SetAndAddAllOverlayWithoutOwning) {
    test::RenderGlobalsScope globals;
    CompiledConfig config(R"(list = [
        { name = "a"  type = "render_target" }
        { name = "b"  type = "render_target" }
        { name = "alias_of_b"  type = "alias"  aliased_resource = "b" }
    ])");
    test::TestAllocator allocator;
    RenderTarget output;
    {
        RenderResourceSet global(allocator);
        global.load(config.root().get("list"), nullptr, nullptr, nullptr);
        RenderResourceSet frame(allocator);
        // Copies the pointers and not the descriptions, so both sets find the same object for "a".
        // The global set stays the owner and, being declared first, is destroyed after the frame.
        frame.add_all(global);
        frame.set(id32("output"), &output);
        EXPECT_EQ(frame.find(id32("a")), global.find(id32("a")));
        EXPECT_EQ(frame.find(id32("output")), &output);
        // None of the flags comes along, not even that of the alias, which is a plain pointer to
        // "b" in the frame set. An owned flag copied here would free the descriptions twice.
        for (const ResourceEntry& entry : frame.entries())
            EXPECT_FALSE(entry.owned || entry.external || entry.alias);

        // Replacing a description the set built frees it and empties the aliases of it.
        global.set(id32("b"), &output);
        EXPECT_EQ(global.find(id32("b")), &output);
        EXPECT_EQ(global.find(id32("alias_of_b")), nullptr);
    }
    // Zero shows that the replaced "b" was freed once and that output, a local variable, was never
    // handed to the allocator.
    EXPECT_EQ(allocator.live_blocks, 0u);
}

TEST(RenderResourceSet, CopiesOwnTheirDescriptionsAndFindTheirSourcesAgain) {
    test::RenderGlobalsScope globals;
    test::MemoryResources resources;
    resources.add("texture", "noise", texture_bytes());
    // The dependencies form a chain, quarter to half to base, plus one that leads to another set,
    // so a copy has both kinds to sort out.
    CompiledConfig config(R"(list = [
        { name = "base"  type = "render_target"  width = 32  height = 32 }
        { name = "half"  type = "render_target"  depends_on = "base"  w_scale = 0.5 }
        { name = "quarter"  type = "render_target"  depends_on = "half"  w_scale = 0.5 }
        { name = "of_global"  type = "render_target"  depends_on = "screen" }
        { name = "noise"  type = "texture"  resource = "noise" }
        { name = "other_name"  type = "alias"  aliased_resource = "half" }
    ])");
    RenderTarget screen;
    RenderResourceSet global(default_allocator());
    global.set(id32("screen"), &screen);
    test::TestAllocator allocator;
    {
        RenderResourceSet original(allocator);
        // Loaded without a context, so the original has no GPU handles. The check near the end
        // relies on that to show that allocating for the copies leaves it alone.
        original.load(config.root().get("list"), &resources.manager(), nullptr, &global);
        RenderResourceSet first(allocator), second(allocator);
        first.copy(original);
        // Two copies of one set must share no description with each other, which comparing with
        // the original alone would not show.
        second.copy(original);
        for (const char* name : {"base", "half", "quarter", "of_global"}) {
            SCOPED_TRACE(name);
            RenderResource* copied = first.find(id32(name));
            ASSERT_NE(copied, nullptr);
            EXPECT_NE(copied, original.find(id32(name)));
            EXPECT_NE(copied, second.find(id32(name)));
            EXPECT_EQ(copied->kind, original.find(id32(name))->kind);
        }
        auto dependency = [](RenderResourceSet& set, const char* name) {
            return static_cast<SizedRenderTarget*>(set.find(id32(name)))->dependency;
        };
        // A copied target has to depend on the copy of its source. If it kept the old pointer it
        // would follow the original's sizes, and would dangle once the original was gone.
        EXPECT_EQ(dependency(first, "half"), first.find(id32("base")));
        EXPECT_EQ(dependency(first, "quarter"), first.find(id32("half")));
        // The screen belongs to neither the original nor the copy, so this pointer is carried over
        // unchanged.
        EXPECT_EQ(dependency(first, "of_global"), &screen);
        EXPECT_EQ(first.find(id32("other_name")), first.find(id32("half")));
        // The manager owns this texture, so the copies share its pointer and make no description
        // of their own.
        EXPECT_EQ(first.find(id32("noise")), original.find(id32("noise")));
        EXPECT_EQ(target(first, "base")->width, 32u);

        // Each copy gets GPU resources of its own.
        test::RecordingRenderDevice device;
        RenderResourceContext* context = device.new_resource_context();
        first.allocate_owned(*context);
        second.allocate_owned(*context);
        EXPECT_NE(first.find(id32("base"))->handle, no_render_handle);
        EXPECT_NE(first.find(id32("base"))->handle, second.find(id32("base"))->handle);
        EXPECT_EQ(original.find(id32("base"))->handle, no_render_handle);
        // Both releases come before the context is handed back, since they write their destroy
        // commands into it, and before the sets go out of scope with their descriptions.
        first.release_owned(*context);
        second.release_owned(*context);
        device.release_resource_context(context);
    }
    EXPECT_EQ(allocator.live_blocks, 0u);
}

} // namespace
} // namespace korvalin
