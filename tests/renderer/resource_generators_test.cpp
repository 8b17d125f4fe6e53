#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/render_settings.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_device.h"
#include "renderer/device/render_resource_set.h"
#include "renderer/generators/compute_kernel_modifier.h"
#include "renderer/generators/fullscreen_pass_modifier.h"
#include "renderer/generators/generator_modifiers.h"
#include "renderer/generators/mesh_renderer_modifier.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/generators/tiled_deferred_shading_modifier.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/render_material.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/shading/shader_program.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_shading_environment.h"
#include "tests/renderer/generator_layer_key.h"
#include "tests/support/compiled_config.h"
#include "tests/support/generator_test_shader.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_resources.h"
#include "tests/support/name_ids.h"
#include "tests/support/render_entries.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvalin {
namespace {

using test::CompiledConfig;
using test::id32;
using test::layer_key;

// Mip generation is the recording kind here: each step shows as a generate_mips command whose
// key holds the step and whose payload names the target's handle. Targets "a" to "d" have
// handles 1 to 4.
struct Fixture {
    Fixture() {
        for (u32 i = 0; i < 4; ++i) {
            targets[i].handle = i + 1;
            resources.set(id32(std::string(1, char('a' + i)).c_str()), &targets[i]);
        }
        params.device = &device;
        params.resource_set = &resources;
        params.contexts.push_back(&context);
        params.bindings = &bindings;
        services.settings = &settings;
        services.caps = &caps;
    }

    void load(const char* text) {
        config = std::make_unique<CompiledConfig>(text);
        generators.load(config->root(), nullptr, nullptr, services);
    }

    // {step, target handle} of every command recorded so far, in recording order.
    std::vector<std::pair<u32, u32>> steps() const {
        std::vector<std::pair<u32, u32>> out;
        for (const SortEntry& entry : context.entries()) {
            EXPECT_EQ(entry.key & ~(u64(63) << generator_step_shift), layer_key);
            const u8* record = entry.stream->data() + entry.offset;
            CommandRecordHeader header;
            std::memcpy(&header, record, sizeof header);
            u32 handle;
            std::memcpy(&handle, record + header.payload_offset, 4);
            out.push_back({u32(entry.key >> generator_step_shift) & 63, handle});
        }
        return out;
    }

    NullRenderDevice device;
    RenderTarget targets[4];
    RenderResourceSet resources{default_allocator()};
    RenderContext context{default_allocator()};
    VariableBindings bindings{default_allocator()};
    RenderSettings settings{default_allocator()};
    RenderSettings caps{default_allocator()};
    GeneratorServices services;
    ResourceGenerators generators{default_allocator()};
    ResourceGeneratorParams params{default_allocator()};
    std::unique_ptr<CompiledConfig> config;
};

using Steps = std::vector<std::pair<u32, u32>>;

// Top-level steps count from 1; a dynamic branch takes one step per nested modifier and the next
// modifier comes one step after them (the branch's own); unknown and untyped modifiers add
// nothing; a deferred shading step without a world keeps its step and records nothing; a name no
// generator has returns 1.
TEST(ResourceGenerators, StepsGiveEachModifierItsOwnSortKey) {
    Fixture f;
    f.load(R"(
        g = { modifiers = [
            { type = "generate_mips" target = "a" }
            { type = "dynamic_branch" pass_modifiers = [
                { type = "generate_mips" target = "b" }
                { type = "generate_mips" target = "c" } ] }
            { type = "no_such_kind" target = "a" }
            { target = "a" }
            { type = "deferred_shading" }
            { type = "generate_mips" target = "d" } ] }
        empty = { modifiers = [] }
        bare = {}
    )");
    EXPECT_EQ(f.generators.run(id32("g"), layer_key, f.params), 7u);
    EXPECT_EQ(f.steps(), (Steps{{1, 1}, {2, 2}, {3, 3}, {6, 4}}));
    EXPECT_EQ(f.generators.run(id32("empty"), layer_key, f.params), 1u);
    EXPECT_EQ(f.generators.run(id32("bare"), layer_key, f.params), 1u);
    EXPECT_EQ(f.generators.run(id32("none"), layer_key, f.params), 1u);
    EXPECT_EQ(f.context.entries().size(), 4u);
}

// Static branches are chosen while parsing and leave their list in their place, nested ones too.
TEST(ResourceGenerators, StaticBranchesExpandWhileParsing) {
    Fixture f;
    RenderVariant* fast = f.settings.append(id32("fast"));
    fast->set_bool(true);
    f.settings.sort();
    const struct {
        const char* branch;
        Steps steps;
    } cases[] = {
        {R"(platform = "win32" pass = [{type = "generate_mips" target = "a"}]
            fail = [{type = "generate_mips" target = "b"}])",
         {{1, 1}}},
        // An element exactly "win" is wanted: "win32" falls to the settings, then the caps.
        {R"(platforms = ["win32"] pass = [{type = "generate_mips" target = "a"}]
            fail_modifiers = [{type = "generate_mips" target = "b"}])",
         {{1, 2}}},
        {R"(platforms = ["win32"] render_settings = {fast = true}
            pass_modifiers = [{type = "generate_mips" target = "a"}])",
         {{1, 1}}},
        {R"(render_caps = {fast = true} pass = [{type = "generate_mips" target = "a"}])", {}},
        {R"(fail = [{type = "generate_mips" target = "c"}])", {{1, 3}}},
        {R"(platform = "win" pass = [
                {type = "static_branch" fail = [{type = "generate_mips" target = "c"}
                                                {type = "generate_mips" target = "d"}]}
                {type = "generate_mips" target = "a"}])",
         {{1, 3}, {2, 4}, {3, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.branch);
        f.context.reset();
        std::string text =
            std::string("g = { modifiers = [ { type = \"static_branch\" ") + c.branch + " } ] }";
        f.load(text.c_str());
        f.generators.run(id32("g"), layer_key, f.params);
        EXPECT_EQ(f.steps(), c.steps);
    }
}

// A run records nothing past step 63, whose key would spill out of the step bits.
TEST(ResourceGenerators, RecordsNothingPastTheLastStep) {
    Fixture f;
    std::string text = "g = { modifiers = [";
    for (u32 i = 0; i < 64; ++i)
        text += " { type = \"generate_mips\" target = \"a\" }";
    text += " ] }";
    f.load(text.c_str());
    EXPECT_EQ(f.generators.run(id32("g"), layer_key, f.params), 65u);
    ASSERT_EQ(f.context.entries().size(), 63u);
    EXPECT_EQ(f.steps().back().first, 63u);
}

// Generators of one name: the first in the configuration is run. A generate_mips without a
// target is left out; one naming a target the set lacks records nothing.
TEST(ResourceGenerators, FirstOfTwoNamesAndMipTargetsThatAreMissing) {
    Fixture f;
    f.load(R"(
        g = { modifiers = [ { type = "generate_mips" target = "a" } ] }
        h = { modifiers = [ { type = "generate_mips" } { type = "generate_mips" target = "x" }
                            { type = "generate_mips" target = "b" } ] }
        g = { modifiers = [ { type = "generate_mips" target = "c" } ] }
    )");
    f.generators.run(id32("g"), layer_key, f.params);
    EXPECT_EQ(f.steps(), (Steps{{1, 1}}));
    f.context.reset();
    EXPECT_EQ(f.generators.run(id32("h"), layer_key, f.params), 3u);
    EXPECT_EQ(f.steps(), (Steps{{2, 2}}));
}

// A shading environment with a scalar, a vector4 and arrays, its values written directly.
struct Environment {
    Environment() {
        variables.push_back({shader_scalar, 1, id32("on"), 0});
        variables.push_back({shader_vector4, 1, id32("tint"), 4});
        variables.push_back({shader_vector2_array, 4, id32("offsets"), 20});
        variables.push_back({shader_matrix4x4_array, 2, id32("boxes"), 52});
        variables.push_back({shader_scalar_array, 0, id32("nothing"), 180});
        environment.values.resize(180);
        set(0, 1.0f);
        for (u32 i = 0; i < 4; ++i)
            set(4 + 4 * i, 0.25f * f32(i));
    }
    void set(u32 offset, f32 value) { std::memcpy(environment.values.data() + offset, &value, 4); }

    PodArray<ShaderVariable> variables{default_allocator()};
    RenderShadingEnvironment environment{variables, nullptr, 0, default_allocator()};
};

// Conditions on settings, caps and environment values, each member compared exactly.
TEST(ResourceGenerators, DynamicBranchesChooseAtEveryRun) {
    Fixture f;
    Environment e;
    f.params.shading_environment = &e.environment;
    RenderVariant* fast = f.settings.append(id32("fast"));
    fast->set_bool(true);
    f.settings.sort();
    const struct {
        const char* conditions;
        bool passes;
    } cases[] = {
        {"", true},
        {"render_settings = {fast = true}", true},
        {"render_settings = {fast = false}", false},
        {"render_caps = {fast = true}", false},
        {"shading_environment = {on = true}", true},
        {"shading_environment = {on = 1}", true},
        {"shading_environment = {on = 0.5}", false},
        {"shading_environment = {\"on.w\" = 1}", true},
        {"shading_environment = {\"tint.y\" = 0.25}", true},
        {"shading_environment = {\"tint.y\" = 0.5}", false},
        {"shading_environment = {\"tint.q\" = 0}", true},
        {"shading_environment = {\"tint.w\" = 0.75}", true},
        {"shading_environment = {missing = 0}", false},
        {"shading_environment = {offsets = 0}", false},
        {"shading_environment = {on = \"yes\"}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conditions);
        std::string text = std::string("g = { modifiers = [ { type = \"dynamic_branch\" ") +
                           c.conditions +
                           " pass = [{type = \"generate_mips\" target = \"a\"}]"
                           " fail = [{type = \"generate_mips\" target = \"b\"}] } ] }";
        f.load(text.c_str());
        f.context.reset();
        f.generators.run(id32("g"), layer_key, f.params);
        EXPECT_EQ(f.steps(), (Steps{{1, c.passes ? 1u : 2u}}));
    }
    // Without an environment, environment conditions fail; a change of a value is seen at the
    // next run.
    f.load(R"(g = { modifiers = [ { type = "dynamic_branch" shading_environment = {on = 1}
                  pass = [{type = "generate_mips" target = "a"}]
                  fail = [{type = "generate_mips" target = "b"}] } ] })");
    f.context.reset();
    f.params.shading_environment = nullptr;
    f.generators.run(id32("g"), layer_key, f.params);
    f.params.shading_environment = &e.environment;
    f.generators.run(id32("g"), layer_key, f.params);
    e.set(0, 0.0f);
    f.generators.run(id32("g"), layer_key, f.params);
    EXPECT_EQ(f.steps(), (Steps{{1, 2}, {1, 1}, {1, 2}}));
}

// A loop runs its body once per element of the count variable, binding element i of each source
// before every body step; a source of another array type binds element 0 every time.
TEST(ResourceGenerators, LoopsBindEachElementAndTakeAStepPerBodyModifier) {
    Fixture f;
    Environment e;
    f.params.shading_environment = &e.environment;
    f.load(R"(g = { modifiers = [
        { type = "loop" count_variable = "offsets"
          indexed_variables = [ {source_array = "offsets" variable = "offset"}
                                {source_array = "boxes" variable = "box"} ]
          modifiers = [ {type = "generate_mips" target = "a"} {type = "generate_mips" target = "b"} ] }
        { type = "generate_mips" target = "c" }
        { type = "loop" count_variable = "nothing" modifiers = [{type = "generate_mips" target = "d"}] }
        { type = "generate_mips" target = "d" } ] })");
    f.context.reset();
    EXPECT_EQ(f.generators.run(id32("g"), layer_key, f.params), 13u);
    EXPECT_EQ(f.steps(), (Steps{{1, 1}, {2, 2}, {3, 1}, {4, 2}, {5, 1}, {6, 2}, {7, 1}, {8, 2},
                                {10, 3}, {12, 4}}));
    const u8* block = e.environment.values.data();
    auto bound = [&](const char* name) {
        auto at = f.bindings.find(id32(name));
        return at == f.bindings.end() ? nullptr : reinterpret_cast<const u8*>(at->value);
    };
    // The bindings stay on the last element used.
    EXPECT_EQ(bound("offset"), block + 20 + 3 * 8);
    EXPECT_EQ(bound("box"), block + 52);
    // Without an environment or bindings a loop runs nothing.
    f.context.reset();
    f.params.bindings = nullptr;
    EXPECT_EQ(f.generators.run(id32("g"), layer_key, f.params), 5u);
    EXPECT_EQ(f.steps(), (Steps{{2, 3}, {4, 4}}));
}

// Loading again releases the old generators first, and bindings made under them are dropped by
// the viewport at the next run, as are bindings into another environment's block.
TEST(ResourceGenerators, AReloadOrAnotherEnvironmentDropsTheBindings) {
    Fixture f;
    f.load("g = { modifiers = [] }");
    u32 first = f.generators.generation();
    f.load("h = { modifiers = [] }");
    EXPECT_NE(f.generators.generation(), first);
    EXPECT_EQ(f.generators.run(id32("g"), layer_key, f.params), 1u);
    EXPECT_NE(f.generators.find(id32("h")), nullptr);

    ViewportTemplate viewport_template(default_allocator());
    Viewport viewport(viewport_template, default_allocator());
    RenderViewport twin(viewport, default_allocator());
    int environment = 0, other = 0;
    u8 block[4];
    auto bind = [&](const void* env, u32 generation) {
        VariableBindings& bindings = twin.bindings_for(env, block, generation);
        bool kept = bindings.find(id32("x")) != bindings.end();
        bindings.find_or_insert(id32("x"))->value = 1;
        return kept;
    };
    EXPECT_FALSE(bind(&environment, 1));
    EXPECT_TRUE(bind(&environment, 1));
    EXPECT_FALSE(bind(&environment, 2));
    EXPECT_FALSE(bind(&other, 2));
    EXPECT_TRUE(bind(&other, 2));
}

// The fullscreen pass of a one-modifier generator "g", as parsed.
FullscreenPassModifier& only_pass(Fixture& f, const char* modifier) {
    f.load((std::string("g = { modifiers = [ { type = \"fullscreen_pass\" ") + modifier + " } ] }")
               .c_str());
    ResourceGenerator* g = f.generators.find(id32("g"));
    EXPECT_TRUE(g && g->modifiers.size() == 1);
    return static_cast<FullscreenPassModifier&>(*g->modifiers[0]);
}

// The triangle, the quad, and a destination rectangle (y from the top) in clip space; flags and
// outputs as named; a rectangle of fewer than four numbers leaves the pass out.
TEST(FullscreenPass, ParsesItsGeometryTargetsAndFlags) {
    Fixture f;
    const struct {
        const char* config;
        std::vector<f32> vertices;
        bool respects_viewport;
    } cases[] = {
        {"", {-1, -3, 0, 0, 2, 3, 1, 0, 2, 0, -1, 1, 0, 0, 0}, true},
        {"draw_as_quad = true",
         {1, -1, 0, 1, 1, 1, 1, 0, 1, 0, -1, 1, 0, 0, 0, -1, 1, 0, 0, 0, -1, -1, 0, 0, 1, 1, -1, 0,
          1, 1},
         true},
        {"dest_rect = [0.5, 0, 0.5, 0.5]",
         {1, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        FullscreenPassModifier& pass = only_pass(f, c.config);
        EXPECT_EQ(std::vector<f32>(pass.vertex_data.begin(), pass.vertex_data.end()), c.vertices);
        EXPECT_EQ(pass.batch.vertex_count, c.vertices.size() / 5);
        EXPECT_EQ(pass.batch.primitive_count, c.vertices.size() / 15);
        EXPECT_EQ(pass.respect_dest_viewport, c.respects_viewport);
        EXPECT_EQ(pass.batch.resources.size(), 2u);
    }
    EXPECT_EQ(only_pass(f, "clear_flags = \"DEPTH|STENCIL\"").clear_flags, 6u);
    EXPECT_EQ(only_pass(f, "clear_flags = \"SURFACE|COLOR\"").clear_flags, 1u);
    FullscreenPassModifier& pass = only_pass(f, "output = \"a b\" input = \"c d\"");
    EXPECT_EQ(pass.outputs[0], id32("a"));
    EXPECT_EQ(pass.outputs[1], id32("b"));
    for (u32 slot = 2; slot < 8; ++slot)
        EXPECT_EQ(pass.outputs[slot], 0u);
    EXPECT_EQ(pass.inputs.size(), 2u);

    f.load(R"(g = { modifiers = [ { type = "fullscreen_pass" dest_rect = [0.5, 0] } ] })");
    EXPECT_EQ(f.generators.find(id32("g"))->modifiers.size(), 0u);
}

// A program drawing in layer configuration slot 1 at layer key `layer`, standing in for the
// pass's own shader.
struct FakeShader {
    FakeShader() {
        program.passes.resize(1);
        program.passes[0].layer_configs[1] = {0, layer_sort_explicit, layer};
        instance.program = &program;
        constants.data = data;
        config.index = 1;
    }
    void install(Fixture& f, ShaderInstanceCache& cache) {
        cache.entries.clear();
        cache.entries.push_back({&instance, &constants});
        f.context.set_pass_slot(0);
        f.context.set_layer_config(&config, &f.resources);
    }
    static constexpr u64 layer = u64(3) << 55;
    ShaderProgram program{default_allocator()};
    ShaderProgramInstance instance{default_allocator()};
    alignas(16) u8 data[16] = {};
    ShaderConstantBlock constants;
    LayerConfig config{default_allocator()};
};

using test::payload_at;
using test::records;

// Outputs "a b" bind slots 0 and 1 and no others, then the depth target, the clear, the
// whole-target viewport of a destination rectangle and the draw at the step's key; the camera's
// viewport comes back at key + 1.
TEST(FullscreenPass, BindsClearsDrawsAndRestoresTheViewport) {
    Fixture f;
    f.params.viewport[0] = 0.25f, f.params.viewport[1] = 0.5f;
    f.params.viewport[2] = 0.5f, f.params.viewport[3] = 0.5f;
    f.params.depth_range[1] = 1.0f;
    FullscreenPassModifier& pass = only_pass(
        f, R"(output = "a b" depth_stencil_target = "c" clear_flags = "SURFACE|DEPTH"
              dest_rect = [0.5, 0, 0.5, 0.5] respect_src_viewport = false)");
    FakeShader shader;
    shader.install(f, pass.shader);
    f.generators.run(id32("g"), layer_key, f.params);

    std::vector<CommandRecord> all = records(f.context);
    ASSERT_EQ(all.size(), 13u);
    for (u32 slot = 0; slot < 8; ++slot) {
        EXPECT_EQ(all[slot].kind, u32(render_command_set_render_target));
        EXPECT_EQ(payload_at<u32>(all[slot], 0), slot);
        const RenderResource* bound = slot < 2 ? &f.targets[slot] : nullptr;
        EXPECT_EQ(payload_at<u64>(all[slot], 8), u64(reinterpret_cast<uintptr_t>(bound)));
    }
    EXPECT_EQ(all[8].kind, u32(render_command_set_depth_stencil_target));
    EXPECT_EQ(payload_at<u64>(all[8], 0), u64(reinterpret_cast<uintptr_t>(&f.targets[2])));
    EXPECT_EQ(all[9].kind, u32(render_command_clear));
    EXPECT_EQ(payload_at<u32>(all[9], 0), 3u);
    EXPECT_EQ(all[10].kind, u32(render_command_set_viewports));
    EXPECT_EQ(payload_at<RenderViewportRect>(all[10], 8).width, 1.0f);
    EXPECT_EQ(all[11].kind, u32(render_command_draw));
    EXPECT_EQ(payload_at<u32>(all[11], 8), 2u) << "two triangles";
    EXPECT_EQ(all[12].kind, u32(render_command_set_viewports));
    RenderViewportRect restored = payload_at<RenderViewportRect>(all[12], 8);
    EXPECT_EQ(restored.x, 0.25f);
    EXPECT_EQ(restored.height, 0.5f);

    u64 key = layer_key | (u64(1) << generator_step_shift);
    const PodArray<SortEntry>& entries = f.context.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].key, key);
    EXPECT_EQ(entries[1].key, key | FakeShader::layer);
    EXPECT_EQ(entries[2].key, key + 1);
}

// A pass whose output, depth or input target the set lacks records nothing, and says so once.
TEST(FullscreenPass, ATargetTheSetLacksSkipsThePass) {
    for (const char* missing :
         {"output = \"a x\"", "output = \"a\" depth_stencil_target = \"x\"",
          "output = \"a\" input = \"b x\""}) {
        SCOPED_TRACE(missing);
        Fixture f;
        test::LogCapture log;
        FullscreenPassModifier& pass = only_pass(f, missing);
        FakeShader shader;
        shader.install(f, pass.shader);
        f.generators.run(id32("g"), layer_key, f.params);
        f.generators.run(id32("g"), layer_key, f.params);
        EXPECT_TRUE(records(f.context).empty());
        u32 said = 0;
        for (const std::string& line : log.lines())
            said += line.find("no render target") != std::string::npos;
        EXPECT_EQ(said, 1u);
    }
}

// The texture coordinates cover the viewport's part of the first output, rewritten and uploaded
// only when the rectangle changes.
TEST(FullscreenPass, TextureCoordinatesFollowTheViewport) {
    Fixture f;
    f.targets[0].width = 1280, f.targets[0].height = 720;
    for (f32& v : f.params.viewport)
        v = 0.25f;
    f.params.viewport[2] = f.params.viewport[3] = 0.5f;
    FullscreenPassModifier& pass = only_pass(f, "output = \"a\"");
    f.generators.run(id32("g"), layer_key, f.params);
    const f32* v = pass.vertex_data.data();
    EXPECT_EQ(std::vector<f32>({v[3], v[4], v[8], v[9], v[13], v[14]}),
              std::vector<f32>({0.25f, 1.25f, 1.25f, 0.25f, 0.25f, 0.25f}));
    auto uploads = [&] {
        u32 n = 0;
        for (const CommandRecord& record : records(f.context))
            n += record.kind == render_command_update_vertex_stream;
        return n;
    };
    EXPECT_EQ(uploads(), 1u);
    f.generators.run(id32("g"), layer_key, f.params);
    EXPECT_EQ(uploads(), 1u);
    f.params.viewport[0] = 0.0f;
    f.generators.run(id32("g"), layer_key, f.params);
    EXPECT_EQ(uploads(), 2u);
    EXPECT_EQ(v[3], 0.0f);
}

// An instance count as given, or the bound value of a name; a name nothing is bound to draws one.
TEST(FullscreenPass, InstancesComeFromTheConfigOrTheBindings) {
    Fixture f;
    const struct {
        const char* config;
        bool bind;
        u32 drawn;
    } cases[] = {
        {"instances = 4", false, 4},
        {"instances = \"n\"", true, 7},
        {"instances = \"n\"", false, 1},
        {"", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        f.bindings.clear();
        if (c.bind)
            f.bindings.find_or_insert(id32("n"))->value = 7;
        f.context.reset();
        FullscreenPassModifier& pass = only_pass(f, c.config);
        FakeShader shader;
        shader.install(f, pass.shader);
        f.generators.run(id32("g"), layer_key, f.params);
        u32 drawn = 0;
        for (const CommandRecord& record : records(f.context))
            if (record.kind == render_command_draw)
                drawn = payload_at<u32>(record, 20);
        EXPECT_EQ(drawn, c.drawn);
    }
}

using test::GeneratorTestShader;

// The one modifier of generator "g", as parsed from its config; null when parsing left it out.
template <class Kind> Kind* only_modifier(Fixture& f, const std::string& modifier) {
    f.load(("g = { modifiers = [ { " + modifier + " } ] }").c_str());
    ResourceGenerator* g = f.generators.find(id32("g"));
    return g && g->modifiers.size() == 1 ? static_cast<Kind*>(g->modifiers[0]) : nullptr;
}

std::vector<CommandRecord> draws(RenderContext& context) {
    std::vector<CommandRecord> out;
    for (const CommandRecord& record : records(context))
        if (record.kind == render_command_draw)
            out.push_back(record);
    return out;
}

// Group counts: a target's extent divided by the group size and taken up, or the integer as
// given; a target's depth is its layers.
TEST(ComputeKernel, GridsComeFromTargetSizesOverTheGroupSize) {
    Fixture f;
    f.targets[0].width = 1280, f.targets[0].height = 720;
    f.targets[1].width = 1281, f.targets[1].height = 17, f.targets[1].layers = 3;
    const struct {
        const char* counts;
        u32 groups[3];
    } cases[] = {
        {R"(thread_count_x = "a" thread_count_y = "a" thread_count_z = 1
            thread_count_divider = [16, 16, 1])",
         {80, 45, 1}},
        {R"(thread_count_x = "b" thread_count_y = "b" thread_count_z = "b"
            thread_count_divider = [16, 16, 1])",
         {81, 2, 3}},
        {"thread_count_x = 64 thread_count_y = 1 thread_count_z = 1", {64, 1, 1}},
        {"thread_count_x = 0 thread_count_y = 7 thread_count_z = 9 thread_count_divider = [4, 4, 2]",
         {0, 2, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counts);
        f.context.reset();
        auto* kernel = only_modifier<ComputeKernelModifier>(
            f, std::string("type = \"compute_kernel\" ") + c.counts);
        ASSERT_NE(kernel, nullptr);
        GeneratorTestShader shader;
        shader.install(kernel->shader, f.context, &f.resources);
        f.generators.run(id32("g"), layer_key, f.params);
        std::vector<CommandRecord> drawn = draws(f.context);
        ASSERT_EQ(drawn.size(), 1u);
        for (u32 axis = 0; axis < 3; ++axis)
            EXPECT_EQ(payload_at<u32>(drawn[0], 24 + 4 * axis), c.groups[axis]) << axis;
        EXPECT_EQ(payload_at<u32>(drawn[0], 8), 0u) << "a dispatch draws no primitives";
    }
}

// After a pass that bound one output, the kernel's state block unbinds all eight slots at its
// own step before the dispatch; its input reaches the program as a texture with its size and no
// inverse size.
TEST(ComputeKernel, UnbindsEveryTargetAndExposesItsInputs) {
    Fixture f;
    f.targets[1].width = 40, f.targets[1].height = 30;
    f.load(R"(g = { modifiers = [
        { type = "fullscreen_pass" output = "a" }
        { type = "compute_kernel" input = "b" thread_count_x = 1 thread_count_y = 1
          thread_count_z = 1 } ] })");
    ResourceGenerator* g = f.generators.find(id32("g"));
    ASSERT_EQ(g->modifiers.size(), 2u);
    GeneratorTestShader pass_shader, kernel_shader;
    pass_shader.install(static_cast<FullscreenPassModifier*>(g->modifiers[0])->shader, f.context,
                        &f.resources);
    kernel_shader.install(static_cast<ComputeKernelModifier*>(g->modifiers[1])->shader,
                          f.context, &f.resources);
    f.generators.run(id32("g"), layer_key, f.params);

    std::vector<CommandRecord> all = records(f.context);
    ASSERT_GE(all.size(), 9u);
    const CommandRecord* kernel = &all[all.size() - 9];
    for (u32 slot = 0; slot < 8; ++slot) {
        EXPECT_EQ(kernel[slot].kind, u32(render_command_set_render_target));
        EXPECT_EQ(payload_at<u32>(kernel[slot], 0), slot);
        EXPECT_EQ(payload_at<u64>(kernel[slot], 8), 0u);
    }
    const CommandRecord& dispatch = kernel[8];
    ASSERT_EQ(dispatch.kind, u32(render_command_draw));
    EXPECT_EQ(GeneratorTestShader::read<u32>(dispatch, GeneratorTestShader::input_texture0), 2u);
    EXPECT_EQ(GeneratorTestShader::read<f32>(dispatch, GeneratorTestShader::input_size), 40.0f);
    EXPECT_EQ(GeneratorTestShader::read<f32>(dispatch, GeneratorTestShader::input_size + 4), 30.0f);
    EXPECT_EQ(GeneratorTestShader::read<f32>(dispatch, GeneratorTestShader::inverse_input_size),
              0.0f);
    u64 step_two = layer_key | (u64(2) << generator_step_shift);
    const PodArray<SortEntry>& entries = f.context.entries();
    EXPECT_EQ(entries[entries.size() - 2].key, step_two);
    EXPECT_EQ(entries[entries.size() - 1].key, step_two | GeneratorTestShader::layer);
}

// Counts that are absent or neither integers nor names, and dividers that are not three positive
// integers, leave the kernel out with a log; a name the run's set lacks skips the dispatch,
// logged once.
TEST(ComputeKernel, BadCountsAreLeftOutAndMissingTargetsSkipped) {
    Fixture f;
    for (const char* bad : {
             "thread_count_x = 1 thread_count_y = 1",
             "thread_count_x = 1.5 thread_count_y = 1 thread_count_z = 1",
             "thread_count_x = 1 thread_count_y = 1 thread_count_z = 1 "
             "thread_count_divider = [16, 0, 1]",
             "thread_count_x = 1 thread_count_y = 1 thread_count_z = 1 "
             "thread_count_divider = [16, 16]",
             "thread_count_x = 1 thread_count_y = 1 thread_count_z = 1 "
             "thread_count_divider = [16, -2, 1]",
         }) {
        SCOPED_TRACE(bad);
        test::LogCapture log;
        EXPECT_EQ(only_modifier<ComputeKernelModifier>(f, std::string("type = \"compute_kernel\" ") +
                                                              bad),
                  nullptr);
        EXPECT_TRUE(log.contains("compute_kernel"));
    }
    for (const char* missing :
         {R"(thread_count_x = "x" thread_count_y = 1 thread_count_z = 1)",
          R"(input = "a x" thread_count_x = 1 thread_count_y = 1 thread_count_z = 1)"}) {
        SCOPED_TRACE(missing);
        f.context.reset();
        test::LogCapture log;
        auto* kernel = only_modifier<ComputeKernelModifier>(
            f, std::string("type = \"compute_kernel\" ") + missing);
        ASSERT_NE(kernel, nullptr);
        GeneratorTestShader shader;
        shader.install(kernel->shader, f.context, &f.resources);
        f.generators.run(id32("g"), layer_key, f.params);
        f.generators.run(id32("g"), layer_key, f.params);
        EXPECT_TRUE(records(f.context).empty());
        u32 said = 0;
        for (const std::string& line : log.lines())
            said += line.find("no render target") != std::string::npos;
        EXPECT_EQ(said, 1u);
    }
}

// The meshes of the mesh renderer's tests: every loaded unit resource has the mesh "box" alone.
const MeshData* box_mesh = nullptr;
const MeshData* find_box(const void*, u32 name) {
    return name == IdHash32("box").id ? box_mesh : nullptr;
}

struct MeshScene {
    MeshScene() {
        mesh.vertices.handle = 0x05000007;
        mesh.vertices.vertex_count = 24;
        mesh.indices.handle = 0x06000008;
        mesh.indices.index_count = 36;
        mesh.layout.handle = 0x09000009;
        box_mesh = &mesh;
        resources.add("unit", "crate", "unit bytes");
        f.services.resources = &resources.manager();
        f.services.find_unit_mesh = find_box;
        material.cache.entries.push_back({&shader.instance, &shader.constants});
        shader.install(material.cache, f.context, &f.resources);
        environment.environment.materials.push_back({id32("paint"), 0, &material});
        f.params.shading_environment = &environment.environment;
    }
    ~MeshScene() { box_mesh = nullptr; }

    Fixture f;
    test::MemoryResources resources;
    MeshData mesh{default_allocator()};
    GeneratorTestShader shader;
    RenderMaterial material{default_allocator()};
    Environment environment;
};

// The batch holds the mesh's three resources and its counts; a unit resource that is not loaded,
// or has no mesh of the name, leaves the renderer out with a log.
TEST(MeshRenderer, TakesItsBatchFromTheUnitResourcesMesh) {
    MeshScene scene;
    auto* renderer = only_modifier<MeshRendererModifier>(
        scene.f, R"(type = "mesh_renderer" unit_resource = "crate" mesh = "box" material = "paint")");
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(renderer->batch.primitive_count, 12u);
    EXPECT_EQ(renderer->batch.vertex_count, 24u);
    EXPECT_EQ(renderer->batch.instance_count, 1u);
    EXPECT_EQ(std::vector<u64>(renderer->batch.resources.begin(), renderer->batch.resources.end()),
              (std::vector<u64>{render_resource_id(render_resource_vertex_stream, 0x05000007),
                                render_resource_id(render_resource_index_stream, 0x06000008),
                                render_resource_id(render_resource_vertex_declaration,
                                                   0x09000009)}));
    for (const char* missing : {R"(unit_resource = "crate" mesh = "lid")",
                                R"(unit_resource = "barrel" mesh = "box")"}) {
        SCOPED_TRACE(missing);
        test::LogCapture log;
        EXPECT_EQ(only_modifier<MeshRendererModifier>(
                      scene.f, std::string("type = \"mesh_renderer\" material = \"paint\" ") +
                                   missing),
                  nullptr);
        EXPECT_TRUE(log.contains("mesh_renderer"));
    }
}

// One output binds slot 0 alone and no depth target, without a viewport or a clear; each run
// draws through the camera of its own parameters. A material the environment lacks skips the
// draw, logged once.
TEST(MeshRenderer, DrawsIntoItsOutputsThroughTheRunsCamera) {
    MeshScene scene;
    Fixture& f = scene.f;
    ASSERT_NE(only_modifier<MeshRendererModifier>(
                  f, R"(type = "mesh_renderer" unit_resource = "crate" mesh = "box"
                        material = "paint" output = "a")"),
              nullptr);
    CameraProjection projection{0.1f, 100.0f, 1.0f, 0, 0, 0, 0, 1};
    Matrix4x4 left = Matrix4x4::identity(), right = Matrix4x4::identity();
    left.m[3][0] = -5.0f, right.m[3][0] = 5.0f;
    RenderCamera cameras[2] = {RenderCamera(projection, left), RenderCamera(projection, right)};
    for (RenderCamera& camera : cameras)
        camera.update_view_projection(16.0f, 9.0f, 16.0f / 9.0f);
    for (RenderCamera& camera : cameras) {
        f.params.camera = f.params.camera_again = &camera;
        f.generators.run(id32("g"), layer_key, f.params);
    }
    std::vector<CommandRecord> all = records(f.context);
    ASSERT_EQ(all.size(), 20u);
    for (u32 run = 0; run < 2; ++run) {
        const CommandRecord* at_run = &all[10 * run];
        for (u32 slot = 0; slot < 8; ++slot)
            EXPECT_EQ(payload_at<u64>(at_run[slot], 8),
                      slot == 0 ? u64(reinterpret_cast<uintptr_t>(&f.targets[0])) : 0u);
        EXPECT_EQ(at_run[8].kind, u32(render_command_set_depth_stencil_target));
        EXPECT_EQ(payload_at<u64>(at_run[8], 0), 0u);
        ASSERT_EQ(at_run[9].kind, u32(render_command_draw));
        // Matrices reach shaders transposed.
        Matrix4x4 view = GeneratorTestShader::read<Matrix4x4>(at_run[9], GeneratorTestShader::view);
        Matrix4x4 projected =
            GeneratorTestShader::read<Matrix4x4>(at_run[9], GeneratorTestShader::projection);
        for (u32 r = 0; r < 4; ++r) {
            for (u32 c = 0; c < 4; ++c) {
                EXPECT_EQ(view.m[c][r], cameras[run].view.m[r][c]) << run;
                EXPECT_EQ(projected.m[c][r], cameras[run].projection_matrix.m[r][c]) << run;
            }
        }
    }
    EXPECT_NE(std::memcmp(&cameras[0].view, &cameras[1].view, sizeof(Matrix4x4)), 0);

    f.context.reset();
    test::LogCapture log;
    scene.environment.environment.materials.clear();
    f.generators.run(id32("g"), layer_key, f.params);
    f.generators.run(id32("g"), layer_key, f.params);
    EXPECT_TRUE(records(f.context).empty());
    u32 said = 0;
    for (const std::string& line : log.lines())
        said += line.find("no material") != std::string::npos;
    EXPECT_EQ(said, 1u);
}

// One group per 16 x 16 tile of the output, a dispatch that binds no target; without visible
// lights "n_lights" is 0 and the dispatch still happens.
TEST(TiledDeferredShading, DispatchesATileGridWithoutLights) {
    Fixture f;
    f.targets[0].width = 1920, f.targets[0].height = 1080;
    auto* tiled = only_modifier<TiledDeferredShadingModifier>(
        f, R"(type = "tiled_deferred_shading" output = "a")");
    ASSERT_NE(tiled, nullptr);
    GeneratorTestShader shader;
    shader.data[GeneratorTestShader::n_lights] = 0x55;
    shader.install(tiled->shader, f.context, &f.resources);
    f.generators.run(id32("g"), layer_key, f.params);
    std::vector<CommandRecord> all = records(f.context);
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0].kind, u32(render_command_draw));
    EXPECT_EQ(payload_at<u32>(all[0], 24), 120u);
    EXPECT_EQ(payload_at<u32>(all[0], 28), 68u);
    EXPECT_EQ(payload_at<u32>(all[0], 32), 1u);
    EXPECT_EQ(GeneratorTestShader::read<f32>(all[0], GeneratorTestShader::n_lights), 0.0f);
}

// The circle of a fixed 8-unit offset at the light's view depth (y); a light in the camera plane
// gets a huge radius, not a division by zero.
TEST(TiledDeferredShading, ScreenCirclesOfAnEightUnitOffset) {
    Matrix4x4 view = Matrix4x4::identity(), projection = Matrix4x4::identity();
    projection.m[2][1] = 1.0f, projection.m[1][1] = 0.0f;
    const struct {
        f32 position[3];
        f32 circle[3];
    } cases[] = {
        {{0, 10, 0}, {0, 0, 0.8f * std::sqrt(2.0f)}},
        {{2, -10, 4}, {0.2f, 0.4f, 0.8f * std::sqrt(2.0f)}},
        {{0, 20, 0}, {0, 0, 0.4f * std::sqrt(2.0f)}},
    };
    for (const auto& c : cases) {
        f32 circle[3];
        light_screen_circle(c.position, view, projection, circle);
        for (u32 i = 0; i < 3; ++i)
            EXPECT_NEAR(circle[i], c.circle[i], 1e-5f) << i;
    }
    f32 circle[3];
    const f32 in_plane[3] = {1, 0, 1};
    light_screen_circle(in_plane, view, projection, circle);
    EXPECT_TRUE(std::isfinite(circle[2]));
    EXPECT_NEAR(circle[2], 8e7f * std::sqrt(2.0f), 1e3f);
}

} // namespace
} // namespace korvalin
