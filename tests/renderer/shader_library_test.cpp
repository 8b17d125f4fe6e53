/*
 * Checks the road from a shader library's description to programs the renderer can draw with.
 * Descriptions are built in code or written as text with HLSL sources, turned into resource bytes
 * by the writer and read back; the reader accepts the bytes or refuses them with a logged message.
 * Libraries are then registered with a ShaderManager, whose reference counts, pass slots and
 * caches are checked through registering, binding with find_shader and releasing. The text tests
 * compile sources from a temporary directory and compare what the code declares with the slots,
 * layouts and instancing records that are read back.
 */
#include "foundation/io/input_archive.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_library_resource.h"
#include "renderer/shading/shader_manager.h"
#include "tests/support/data_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/shader_fixture.h"
#include "tests/support/temp_directory.h"
#include "tools/data_writer/data_writer.h"
#include "tools/data_writer/shader_library_writer.h"

#include <cstring>
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

namespace korvalin::shader_library_test {
namespace {

using namespace data_writer;
using test::id32;
using test::LogCapture;

// The smallest program the tests need: one pass and no resources. The name also gives the id by
// which the manager finds it.
ShaderProgramDesc program(const char* name, u32 data_size = 16) {
    ShaderProgramDesc desc;
    desc.name = name;
    desc.instance_data_size = data_size;
    desc.passes = {{"opaque", false, ""}};
    return desc;
}

// Programs a and b, shader "mesh" with pass "default" -> a and "shadow" -> b or, failing a
// condition that never holds, a.
ShaderLibraryDesc two_programs() {
    ShaderLibraryDesc library;
    library.programs = {program("a"), program("b", 32)};
    library.shaders = {
        {"mesh", {{"default", {{"a", ""}}}, {"shadow", {{"b", "false"}, {"b", ""}, {"a", ""}}}}}};
    // One variant list for each program, in the same order: the reader points program 1 at list 1
    // and refuses a library with fewer lists than programs.
    library.variants = {{ShaderVariantDesc{}}, {ShaderVariantDesc{}}};
    return library;
}

// Reads the bytes under resource id 0x51, which the refusal messages print as sixteen hexadecimal
// digits. The archive is gone when the constructor returns, and callers often pass a temporary
// string, so the tests rely on the library holding its own copy of what it read.
struct Loaded {
    explicit Loaded(const std::string& bytes) : library(default_allocator()) {
        InputArchive archive = test::memory_archive(bytes, default_allocator());
        ok = read_shader_library(archive, library, 0x51);
    }
    ShaderLibrary library;
    bool ok = false;
};

TEST(ShaderLibraryResource, ReadsProgramsShadersAndVariants) {
    Loaded loaded(shader_library_resource(two_programs()));
    ASSERT_TRUE(loaded.ok);
    const ShaderLibrary& library = loaded.library;
    ASSERT_EQ(library.programs.size(), 2u);
    EXPECT_EQ(library.programs[1].id, id32("b"));
    EXPECT_EQ(library.programs[1].instance_data_size, 32u);
    EXPECT_EQ(library.programs[1].variants, &library.variants.lists[1]);
    ASSERT_EQ(library.shaders.size(), 1u);
    const ShaderPassEntry& shadow = library.shaders[0].passes[1];
    EXPECT_EQ(shadow.pass, id32("shadow"));
    ASSERT_EQ(shadow.alternatives.size(), 3u);
    EXPECT_STREQ(shadow.alternatives[0].condition.c_str(), "false");
    EXPECT_STREQ(shadow.alternatives[1].condition.c_str(), "");
}

// The slot and semantic cases go one step past a limit: constant-buffer slot 14 where 13 is the
// last, resource slot 128 after 127, sampler 16 after 15, unordered-access 8 after 7, semantic 3
// after 2. The instancing copy writes 8 bytes at 12 and so ends at 20 in a record of 16.
// AcceptsSlotsAtTheirLimits holds the last valid values; a changed limit has to be changed in both
// tests.
TEST(ShaderLibraryResource, RefusesDamagedLibraries) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // Starts from a fresh library for each change and touches the first variant of program a, so a
    // refusal can be put down to that one change.
    auto with_variant = [](auto change) {
        ShaderLibraryDesc library = two_programs();
        change(library.variants[0][0]);
        return shader_library_resource(library);
    };
    ShaderLibraryDesc fewer = two_programs();
    fewer.variants.pop_back();
    std::string whole = shader_library_resource(two_programs());
    std::vector<Case> cases = {
        {"truncated", whole.substr(0, whole.size() - 3), "damaged"},
        {"fewer variant lists", shader_library_resource(fewer), "fewer variant lists"},
        {"constant-buffer slot", with_variant([](ShaderVariantDesc& v) {
             v.stages[0].constant_buffers = {0, 16, 14, 0};
         }),
         "constant-buffer slot"},
        {"resource slot", with_variant([](ShaderVariantDesc& v) {
             v.stages[4].resource_views = {0, 0, 128, 0};
         }),
         "shader-resource slot"},
        {"sampler slot", with_variant([](ShaderVariantDesc& v) {
             v.stages[4].samplers = {0, 16, 0};
         }),
         "sampler slot"},
        {"unordered-access slot", with_variant([](ShaderVariantDesc& v) {
             v.stages[5].unordered_access = {0, 0, 8, 0};
         }),
         "unordered-access slot"},
        {"stream-output semantic", with_variant([](ShaderVariantDesc& v) {
             v.stream_output = {3, 0, 0, 4, 0};
         }),
         "stream-output"},
        {"instancing copy", with_variant([](ShaderVariantDesc& v) {
             v.instance_record_size = 16;
             v.instancing_copies = {0, 0, 12, 8};
         }),
         "instancing copy"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Loaded loaded(c.bytes);
        EXPECT_FALSE(loaded.ok) << c.name;
        EXPECT_TRUE(log.contains("0000000000000051")) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name;
    }
}

// The copy of 8 bytes at 8 ends exactly at 16, the record's size, and passes: what counts is where
// a copy ends, and it may reach the end of the record.
TEST(ShaderLibraryResource, AcceptsSlotsAtTheirLimits) {
    ShaderLibraryDesc library = two_programs();
    ShaderVariantDesc& v = library.variants[0][0];
    v.stages[0].constant_buffers = {0, 16, 13, 0};
    v.stages[4].resource_views = {0, 0, 127, 0};
    v.stages[4].samplers = {0, 15, 0};
    v.stages[5].unordered_access = {0, 0, 7, 0};
    v.stream_output = {2, 0, 0, 4, 3};
    v.instance_record_size = 16;
    v.instancing_copies = {0, 0, 8, 8};
    EXPECT_TRUE(Loaded(shader_library_resource(library)).ok);
}

// Reads the resource of a single shader, which carries its programs in an embedded archive. The
// constructor stops before that archive is unpacked: a test that needs resource.programs calls
// read_shader_resource_programs itself.
struct ShaderBlock {
    explicit ShaderBlock(const std::string& bytes) : resource(default_allocator()) {
        InputArchive archive = test::memory_archive(bytes, default_allocator());
        ok = read_shader_resource(archive, resource, 0x77);
    }
    ShaderResource resource;
    bool ok = false;
};

// Passes with three alternatives and with one have records of different lengths, so a reader that
// stepped from pass to pass by a fixed size would miss the second.
ShaderEntryDesc uneven_shader() {
    return {
        "decal",
        {{"default", {{"a", "render_setting(x)"}, {"b", ""}, {"a", ""}}}, {"shadow", {{"b", ""}}}}};
}

TEST(ShaderResource, WalksPassTablesOfUnevenLength) {
    ShaderBlock block(
        shader_resource(uneven_shader(), two_programs(), {{"tint", {1, 2, 3}}}, {"main", "other"}));
    ASSERT_TRUE(block.ok);
    EXPECT_TRUE(block.resource.compiled_for(IdHash64("other").id));
    EXPECT_FALSE(block.resource.compiled_for(IdHash64("third").id));
    ShaderEntry entry(default_allocator());
    // The entry is built from the block's own tables and holds programs by id, so it can be made
    // here before the programs are read.
    shader_resource_entry(block.resource, entry);
    EXPECT_EQ(entry.name, id32("decal"));
    ASSERT_EQ(entry.passes.size(), 2u);
    ASSERT_EQ(entry.passes[0].alternatives.size(), 3u);
    EXPECT_STREQ(entry.passes[0].alternatives[0].condition.c_str(), "render_setting(x)");
    EXPECT_STREQ(entry.passes[0].alternatives[1].condition.c_str(), "");
    EXPECT_EQ(entry.passes[1].pass, id32("shadow"));
    EXPECT_EQ(entry.passes[1].alternatives[0].program, id32("b"));

    ASSERT_TRUE(read_shader_resource_programs(block.resource, 0x77));
    EXPECT_EQ(block.resource.programs.size(), 2u);
    EXPECT_EQ(block.resource.programs[0].variants, &block.resource.variants.lists[0]);
}

// Overwrites words of a good block. By the byte offsets used here, the header has the pass table's
// offset at 8, the pass count at 12 and the base of the condition strings at 16, with words for
// the default values, the configuration list and the program archive at 20, 28 and 36. Inside the
// table, the first pass has its number of alternatives at 4 and its first condition offset at 12.
TEST(ShaderResource, RefusesOffsetsOutsideItsBlock) {
    std::string good = shader_resource(uneven_shader(), two_programs(), {}, {"main"});
    auto with_word = [&](u32 offset, u32 value) {
        std::string bytes = good;
        std::memcpy(bytes.data() + offset, &value, 4);
        return bytes;
    };
    u32 table;
    std::memcpy(&table, good.data() + 8, 4);
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // 0xFFFFFFFE is -2 as a signed offset, which would point in front of the strings, and
    // 0x7FFFFF00 lies far behind them, so the check must hold in both directions. The default
    // values and the program archive are given the block's size, one past its last byte, and are
    // refused as well.
    std::vector<Case> cases = {
        {"short header", good.substr(0, 40), "header"},
        {"pass count", with_word(12, 1000), "pass table"},
        {"pair count", with_word(table + 4, 0x20000000), "pass table"},
        {"condition offset", with_word(table + 12, 0x7FFFFF00), "condition"},
        {"negative condition", with_word(table + 12, 0xFFFFFFFE), "condition"},
        {"defaults", with_word(20, u32(good.size())), "default values"},
        {"configuration list", with_word(28, 0x10000000), "configuration list"},
        {"program archive", with_word(36, u32(good.size())), "embedded archive"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        ShaderBlock block(c.bytes);
        EXPECT_FALSE(block.ok) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name;
    }
    // A condition whose string runs to the end of the block without a NUL.
    std::string unterminated = good;
    unterminated.back() = 'x';
    // Moves the base of the strings to the last byte, now 'x', while the first condition's offset
    // becomes 0. The string then starts at the final byte of the block with no NUL after it, and a
    // reader looking for its end would run out of the block.
    u32 strings = u32(good.size() - 1);
    std::memcpy(unterminated.data() + 16, &strings, 4);
    std::memcpy(unterminated.data() + table + 12, "\0\0\0\0", 4);
    EXPECT_FALSE(ShaderBlock(unterminated).ok);
}

// The manager over a library: no device, so programs are built without device objects.
struct Registered {
    Registered() : manager(default_allocator()), loaded(shader_library_resource(two_programs())) {}
    // Passes the same arrays each time it is called. The release calls take these arrays too, and
    // drop the references that were registered with them.
    void register_library() {
        ShaderLibrary& library = loaded.library;
        manager.register_shaders(library.shaders.data(), library.shaders.size(),
                                 library.programs.data(), library.programs.size());
    }
    ShaderManager manager;
    Loaded loaded;
};

TEST(ShaderManager, RegistersSelectedProgramsAndReleasesThemAll) {
    Registered r;
    r.register_library();
    EXPECT_EQ(r.manager.program_count(), 2u);
    // "a" serves two passes of one shader and still gets one reference for the call; of the two
    // qualifying alternatives of "shadow", both are built and the first ("b") is entered.
    EXPECT_EQ(r.manager.program_references(id32("a")), 1u);
    ShaderInstanceCache cache(default_allocator());
    ASSERT_TRUE(r.manager.find_shader(id32("mesh"), cache));
    u32 default_slot = r.manager.pass_index(id32("default"), false);
    u32 shadow_slot = r.manager.pass_index(id32("shadow"), false);
    ASSERT_EQ(cache.entries.size(), 2u);
    EXPECT_EQ(cache.entry(default_slot).instance, r.manager.find_program(id32("a")));
    EXPECT_EQ(cache.entry(shadow_slot).instance, r.manager.find_program(id32("b")));
    // The table has two entries, so slot 7 and the largest index give an empty entry instead of a
    // read past the end. A caller can use a slot number without first comparing it with the
    // table's length.
    EXPECT_EQ(cache.entry(0xFFFFFFFFu).instance, nullptr);
    EXPECT_EQ(cache.entry(7).instance, nullptr);
    cache.clear();

    ShaderLibrary& library = r.loaded.library;
    r.manager.release_programs(library.programs.data(), library.programs.size());
    // Between the two releases the shader is still found, and draws nothing.
    ASSERT_TRUE(r.manager.find_shader(id32("mesh"), cache));
    EXPECT_EQ(cache.entry(default_slot).instance, nullptr);
    EXPECT_EQ(cache.entry(shadow_slot).instance, nullptr);
    cache.clear();
    r.manager.release_shaders(library.shaders.data(), library.shaders.size(),
                              library.programs.data());
    EXPECT_EQ(r.manager.program_count(), 0u);
    EXPECT_EQ(r.manager.shader_count(), 0u);
}

TEST(ShaderManager, RegisteringAgainKeepsTheInstance) {
    Registered r;
    r.register_library();
    ShaderProgramInstance* first = r.manager.find_program(id32("b"));
    ShaderInstanceCache cache(default_allocator());
    ASSERT_TRUE(r.manager.find_shader(id32("mesh"), cache));
    r.register_library();
    // The instance keeps its address across the second registration. The cache above was bound
    // before it, and a replaced instance would leave that cache pointing at the old one.
    EXPECT_EQ(r.manager.find_program(id32("b")), first);
    // A library holds one reference however often it registers, so one release lets go of all.
    EXPECT_EQ(r.manager.program_references(id32("b")), 1u);
    EXPECT_EQ(r.manager.shader_references(id32("mesh")), 1u);
    // The earlier cache still binds again.
    EXPECT_TRUE(r.manager.find_shader(id32("mesh"), cache));
    cache.clear();
    ShaderLibrary& library = r.loaded.library;
    r.manager.release_programs(library.programs.data(), library.programs.size());
    r.manager.release_shaders(library.shaders.data(), library.shaders.size(),
                              library.programs.data());
    EXPECT_EQ(r.manager.program_count(), 0u);
    EXPECT_EQ(r.manager.shader_count(), 0u);
}

// A library that carries a program of an id another registered, but chooses it for none of its
// shaders, holds no reference to it: its release leaves the other's program drawing.
TEST(ShaderManager, ReleasingLetsGoOnlyOfWhatTheArrayRegistered) {
    Registered r;
    r.register_library();
    ShaderLibraryDesc other;
    other.programs = {program("a"), program("c")};
    other.shaders = {{"sky", {{"background", {{"c", ""}}}}}};
    other.variants = {{ShaderVariantDesc{}}, {ShaderVariantDesc{}}};
    Loaded sky(shader_library_resource(other));
    ASSERT_TRUE(sky.ok);
    ShaderLibrary& library = sky.library;
    r.manager.register_shaders(library.shaders.data(), 1, library.programs.data(), 2);
    // All of the array is passed, a included, though sky uses c alone. If the release took a
    // reference off every program in the array, a's count would fall from 1 to 0 and mesh would
    // lose its default pass.
    r.manager.release_programs(library.programs.data(), 2);
    r.manager.release_shaders(library.shaders.data(), 1, library.programs.data());
    EXPECT_EQ(r.manager.find_program(id32("c")), nullptr);
    EXPECT_EQ(r.manager.shader_count(), 1u);
    EXPECT_EQ(r.manager.program_references(id32("a")), 1u);
    ShaderInstanceCache cache(default_allocator());
    ASSERT_TRUE(r.manager.find_shader(id32("mesh"), cache));
    EXPECT_EQ(cache.entry(r.manager.pass_index(id32("default"), false)).instance,
              r.manager.find_program(id32("a")));
    EXPECT_NE(r.manager.find_program(id32("a")), nullptr);
}

// A failed lookup must leave the earlier binding whole: the state stays at 2, as a successful
// find_shader left it, and the entry keeps its block. The caller learns of the failure from the
// result and the log.
TEST(ShaderManager, UnknownShaderLeavesTheCacheAlone) {
    Registered r;
    r.register_library();
    ShaderInstanceCache cache(default_allocator());
    ASSERT_TRUE(r.manager.find_shader(id32("mesh"), cache));
    ShaderInstanceEntry before = cache.entries[0];
    LogCapture log;
    EXPECT_FALSE(r.manager.find_shader(id32("nothing"), cache));
    EXPECT_TRUE(log.contains("Can't find shader: "));
    EXPECT_EQ(cache.state, 2u);
    EXPECT_EQ(cache.entries[0].constants, before.constants);
}

// Pass slots are handed out as new passes are registered: mesh's two passes take 0 and 1, and
// sky's background gets 2. A table does not grow when later passes appear, so mesh keeps 2 entries
// while sky has 3, the first two for passes it does not have. Code that indexes a table must
// therefore expect slots beyond its end.
TEST(ShaderManager, NewPassSlotsLeaveOlderTablesTheirLength) {
    Registered r;
    r.register_library();
    ShaderLibraryDesc later;
    later.programs = {program("c")};
    later.shaders = {{"sky", {{"background", {{"c", ""}}}}}};
    later.variants = {{ShaderVariantDesc{}}};
    Loaded sky(shader_library_resource(later));
    ASSERT_TRUE(sky.ok);
    r.manager.register_shaders(sky.library.shaders.data(), 1, sky.library.programs.data(), 1);
    EXPECT_EQ(r.manager.pass_index(id32("background"), false), 2u);
    ShaderInstanceCache mesh(default_allocator());
    ShaderInstanceCache sky_cache(default_allocator());
    ASSERT_TRUE(r.manager.find_shader(id32("mesh"), mesh));
    ASSERT_TRUE(r.manager.find_shader(id32("sky"), sky_cache));
    EXPECT_EQ(mesh.entries.size(), 2u);
    EXPECT_EQ(sky_cache.entries.size(), 3u);
}

// A pass gets one key for each layer configuration. With sort_word 1 the first pass has 1 at bit
// 52 and the second has 2. The second also names the opaque layer, which brings in that layer's
// bit 55, and is instanced, which sets one more bit. The first names no layer, so its key has no
// layer part.
TEST(ShaderProgramPasses, ResolveKeysPerLayerConfiguration) {
    LayerConfigs configs(default_allocator());
    PodArray<Layer> layers(default_allocator());
    Layer opaque;
    opaque.name = id32("opaque");
    opaque.sort_mode = layer_sort_back_front;
    opaque.sort_key = u64(1) << 55;
    layers.push_back(opaque);
    configs.add(id32("with"), layers);
    configs.add(id32("without"), PodArray<Layer>(default_allocator()));

    ShaderProgram program(default_allocator());
    program.sort_word = 1;
    program.passes.resize(2);
    program.passes[0] = ShaderPass{};
    program.passes[1] = ShaderPass{};
    program.passes[1].layer_name = id32("opaque");
    program.passes[1].instanced = 1;
    // Filled with 5s so that stale data would show. The configuration without has no opaque layer,
    // and resolve_passes has to write zeros there, not merely skip the entry.
    for (ShaderPassLayerData& data : program.passes[1].layer_configs)
        data = {5, 5, 5};
    program.resolve_passes(configs);

    u32 with = configs.find(id32("with"))->index;
    u32 without = configs.find(id32("without"))->index;
    EXPECT_EQ(program.passes[0].layer_configs[with].key, u64(1) << 52);
    EXPECT_EQ(program.passes[1].layer_configs[with].key,
              (u64(2) << 52) | (u64(1) << 55) | shader_pass_instanced_bit);
    EXPECT_EQ(program.passes[1].layer_configs[with].layer_word, u32(layer_sort_back_front));
    const ShaderPassLayerData& missing = program.passes[1].layer_configs[without];
    EXPECT_EQ(missing.key, 0u);
    EXPECT_EQ(missing.mask, 0u);
    EXPECT_EQ(missing.layer_word, 0u);
}

// The writer's text form compiles each stage and takes the slot tables from the compiled code.
TEST(ShaderLibraryText, CompiledStagesCarryTheirSlots) {
    test::TempDirectory directory;
    test::write_whole_file(directory / "vs.hlsl", R"(
        cbuffer object : register(b2) { float4x4 world; };
        float4 main(float3 p : POSITION0) : SV_Position { return mul(float4(p, 1), world); })");
    test::write_whole_file(directory / "ps.hlsl", R"(
        Texture2D diffuse : register(t3);
        SamplerState linear_sampler : register(s1);
        float4 main(float4 p : SV_Position) : SV_Target {
            return diffuse.Sample(linear_sampler, p.xy); })");
    // A statement applies to what it follows: both stages belong to the first variant, and state 1
    // 3, coming after variant, to the second. What follows the program's name in an alternative is
    // its condition, spaces and && included, up to the end of the line.
    std::string text = R"(
        program lit size=64 sort=1
        pass opaque flag=outline instanced
        stage vertex vs.hlsl entry=main
        stage pixel ps.hlsl entry=main
        variant
        state 1 3
        shader mesh
        alternative default lit render_setting(x) && render_cap(y)
        alternative default lit
    )";
    Loaded loaded(write_shader_library(text, directory.path()));
    ASSERT_TRUE(loaded.ok);
    const ShaderProgram& lit = loaded.library.programs[0];
    EXPECT_EQ(lit.sort_word, 1u);
    EXPECT_EQ(lit.passes[0].instanced, 1u);
    EXPECT_EQ(lit.passes[0].pass_flag_name, id32("outline"));
    ASSERT_EQ(lit.variants->variants.size(), 2u);
    const ShaderVariant& first = lit.variants->variants[0];
    // Stages sit at fixed indices, vertex at 0 and pixel at 4; one that the text does not mention,
    // such as 3, has empty code. The vertex buffer's 64 bytes are its one float4x4.
    const ShaderStageCode& vertex = first.stages[0];
    EXPECT_FALSE(vertex.bytecode.empty());
    ASSERT_EQ(vertex.constant_buffers.size(), 1u);
    EXPECT_EQ(vertex.constant_buffers[0].slot, 2u);
    EXPECT_EQ(vertex.constant_buffers[0].size, 64u);
    const ShaderStageCode& pixel = first.stages[4];
    ASSERT_EQ(pixel.resource_views.size(), 1u);
    EXPECT_EQ(pixel.resource_views[0].slot, 3u);
    ASSERT_EQ(pixel.samplers.size(), 1u);
    EXPECT_EQ(pixel.samplers[0].slot, 1u);
    EXPECT_TRUE(first.stages[3].bytecode.empty());
    ASSERT_EQ(lit.variants->variants[1].render_states.size(), 1u);
    EXPECT_EQ(lit.variants->variants[1].render_states[0].value, 3u);
    const ShaderPassEntry& pass = loaded.library.shaders[0].passes[0];
    ASSERT_EQ(pass.alternatives.size(), 2u);
    EXPECT_STREQ(pass.alternatives[0].condition.c_str(), "render_setting(x) && render_cap(y)");

    // oops stands on the second line of the source, so the error has to carry the line number
    // along with the file's name. ADD_FAILURE covers the case where nothing is thrown, which would
    // otherwise pass unnoticed.
    test::write_whole_file(directory / "broken.hlsl", "float4 main() : SV_Target {\n oops }");
    try {
        write_shader_library("program p\nstage pixel broken.hlsl entry=main", directory.path());
        ADD_FAILURE() << "a source that does not compile was written";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("broken.hlsl"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("line 2"), std::string::npos) << error.what();
    }
}

// A stage's define option names several macros, each defined for its source; one that is not a
// macro name is refused rather than silently defining nothing.
TEST(ShaderLibraryText, StageDefinesSeveralMacros) {
    test::TempDirectory directory;
    // The source tests its own macros: unless FIRST and SECOND are defined and LEVEL is 2, #error
    // stops the compilation and the writer throws. A library that loads therefore proves that all
    // three arrived.
    test::write_whole_file(directory / "ps.hlsl", R"(
        #if !defined(FIRST) || !defined(SECOND) || LEVEL != 2
        #error a define did not arrive
        #endif
        float4 main(float4 p : SV_Position) : SV_Target { return p; })");
    EXPECT_TRUE(Loaded(write_shader_library(
                           "program p\nstage pixel ps.hlsl entry=main define=FIRST,SECOND,LEVEL=2",
                           directory.path()))
                    .ok);
    // The first option is well formed but leaves out LEVEL, which the preprocessor then takes as
    // 0, so #error fires. The others hold something that is no macro name: nothing between two
    // commas, nothing after the last comma, a leading digit, and a hyphen.
    for (const char* wrong :
         {"define=FIRST,SECOND", "define=FIRST,,SECOND,LEVEL=2", "define=FIRST,SECOND,LEVEL=2,",
          "define=FIRST,2ND,LEVEL=2", "define=FIRST,SECOND,LEVEL-X=2"}) {
        EXPECT_THROW(
            write_shader_library(std::string("program p\nstage pixel ps.hlsl entry=main ") + wrong,
                                 directory.path()),
            std::invalid_argument)
            << wrong;
    }
}

// Code that would reach the driver damaged is refused when the library loads, with a message.
TEST(ShaderLibraryText, DamagedStageCodeRefusesTheLibrary) {
    test::TempDirectory directory;
    test::write_whole_file(directory / "ps.hlsl",
                           "float4 main(float4 p : SV_Position) : SV_Target { return p.yxzw; }");
    const std::string whole =
        write_shader_library("program p\nstage pixel ps.hlsl entry=main", directory.path());
    ASSERT_TRUE(Loaded(whole).ok);
    // The places to damage are found by searching for the blob's tag and for the SPIR-V magic
    // number that opens the module. A SPIR-V header has five words, the fourth being the bound on
    // ids, so that bound is at module + 12 and the first instruction at module + 20.
    const size_t blob = whole.find("KSHB");
    const size_t module = whole.find(std::string("\x03\x02\x23\x07", 4));
    ASSERT_NE(blob, std::string::npos);
    ASSERT_NE(module, std::string::npos);
    // Overwrites four bytes in place. The length stays the same, so the archive around the code
    // still reads and the refusal comes from the check of the code itself.
    auto word_changed = [&](size_t at, u32 value) {
        std::string bytes = whole;
        std::memcpy(&bytes[at], &value, sizeof value);
        return bytes;
    };
    // An instruction's first word has its length in words in the upper half and its opcode in the
    // lower. 0xFFFF0011 claims 65535 words, far past the end of this small module, while
    // 0x0002FFFF has a plausible length of 2 but opcode 65535.
    const struct {
        const char* what;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"not a blob", word_changed(blob, 0x4248534C), "a stage's code: not a shader blob"},
        {"no ids", word_changed(module + 12, 0), "a stage's SPIR-V module: "},
        {"an instruction longer than the module", word_changed(module + 20, 0xFFFF0011),
         "a stage's SPIR-V module: "},
        {"an unknown opcode", word_changed(module + 20, 0x0002FFFF), "a stage's SPIR-V module: "},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_FALSE(Loaded(c.bytes).ok) << c.what;
        EXPECT_TRUE(log.contains("0000000000000051 is refused: " + std::string(c.message)))
            << c.what << ": " << (log.lines().empty() ? "" : log.lines().back());
    }
}

// Sampler states and stream-output entries written as text reach the variant the library reads;
// a variant whose capturing stage is compiled from text declares the capture in its code.
TEST(ShaderLibraryText, SamplerStatesAndStreamOutputRoundTrip) {
    test::TempDirectory directory;
    test::write_whole_file(directory / "vs.hlsl", R"(
        float4 main(float3 p : POSITION0) : SV_Position { return float4(p, 1); })");
    // A sampler statement is a name followed by pairs of state id and value, so linear_clamp has
    // four states and point has one. A stream_output that gives just its semantic captures four
    // components; the texcoord entry sets index 1, two components from component 2, and slot 3.
    // The second variant does not take over the sampler states of the first.
    std::string text = R"(
        program particles
        sampler linear_clamp 0 21 1 3 2 3 13 1
        sampler point 0 0
        stream_output position
        stream_output texcoord index=1 start=2 count=2 slot=3
        variant
        stage vertex vs.hlsl entry=main
        stream_output position
        shader fx
        alternative default particles
    )";
    Loaded loaded(write_shader_library(text, directory.path()));
    ASSERT_TRUE(loaded.ok);
    const ShaderVariantList& variants = *loaded.library.programs[0].variants;
    ASSERT_EQ(variants.variants.size(), 2u);
    const ShaderVariant& first = variants.variants[0];
    ASSERT_EQ(first.sampler_states.size(), 2u);
    const SamplerStates& clamp = first.sampler_states[0];
    EXPECT_EQ(clamp.name, id32("linear_clamp"));
    ASSERT_EQ(clamp.states.size(), 4u);
    const u32 expected[][2] = {{0, 21}, {1, 3}, {2, 3}, {13, 1}};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(clamp.states[i].id, expected[i][0]);
        EXPECT_EQ(clamp.states[i].value, expected[i][1]);
        EXPECT_EQ(clamp.states[i].binding, 0u);
    }
    EXPECT_EQ(first.sampler_states[1].name, id32("point"));
    EXPECT_EQ(first.sampler_states[1].states.size(), 1u);

    ASSERT_EQ(first.stream_output.size(), 2u);
    const StreamOutputEntry& position = first.stream_output[0];
    EXPECT_EQ(position.semantic, 0u);
    EXPECT_EQ(position.component_count, 4u);
    const StreamOutputEntry& texcoord = first.stream_output[1];
    EXPECT_EQ(texcoord.semantic, 2u);
    EXPECT_EQ(texcoord.semantic_index, 1u);
    EXPECT_EQ(texcoord.start_component, 2u);
    EXPECT_EQ(texcoord.component_count, 2u);
    EXPECT_EQ(texcoord.slot, 3u);
    const ShaderVariant& second = variants.variants[1];
    EXPECT_TRUE(second.sampler_states.empty());
    ASSERT_EQ(second.stream_output.size(), 1u);
    // The vertex code holds OpExecutionMode Xfb for its entry point.
    const PodArray<u8>& code = second.stages[0].bytecode;
    bool xfb = false;
    // Looks at every word in turn rather than going from instruction to instruction, so it need
    // not know where the module starts in the code. The match is an instruction of 3 words with
    // opcode 16 whose last word is mode 11. The + 12 in the condition keeps the three-word read
    // inside the code.
    for (u32 at = 0; at + 12 <= code.size(); at += 4) {
        u32 words[3];
        std::memcpy(words, code.data() + at, sizeof words);
        xfb |= words[0] == (3u << 16 | 16) && words[2] == 11;
    }
    EXPECT_TRUE(xfb);

    // A state id without its value, a semantic the writer does not know, and five components where
    // a vector has four.
    for (const char* wrong : {"program p\nsampler s 0", "program p\nstream_output colour",
                              "program p\nstream_output position count=5"}) {
        EXPECT_THROW(write_shader_library(wrong, ""), std::invalid_argument) << wrong;
    }
}

// An instanced variant's records, stated by the names of its code's constants and resources,
// reach the variant's instancing block as indices and offsets of the program's layout.
TEST(ShaderLibraryText, InstancingStatementsNameTheCodesConstants) {
    test::TempDirectory directory;
    // A record is 80 bytes: a 64-byte matrix and a 16-byte colour. The code reads the buffer as
    // elements of float4, hence the step of 80 / 16 = 5 elements for each instance, counted from
    // first.
    test::write_whole_file(directory / "vs.hlsl", R"(
        cbuffer object : register(b0) { float4x4 world_view_proj; float4 colour; float first; };
        Buffer<float4> instances : register(t0);
        float4 main(float3 p : POSITION0, uint i : SV_InstanceID) : SV_Position {
            float4 row = instances.Load(uint(first) + i * 5);
            return mul(float4(p, 1), world_view_proj) * colour * row; })");
    const std::string program = R"(
        program boxes
        pass opaque instanced
        stage vertex vs.hlsl entry=main
    )";
    Loaded loaded(write_shader_library(program + R"(
        instancing 80 buffer=instances first=object.first
        instance_copy object.world_view_proj at=0
        instance_copy object.colour at=64
        variant
        stage vertex vs.hlsl entry=main
    )",
                                       directory.path()));
    ASSERT_TRUE(loaded.ok);
    const ShaderProgram& boxes = loaded.library.programs[0];
    // The code lists the buffer first, then the constant buffer.
    ASSERT_EQ(boxes.resources.size(), 2u);
    ASSERT_EQ(boxes.resources[0].name, id32("instances"));
    ASSERT_EQ(boxes.resources[1].name, id32("object"));
    // The names have become numbers: 1 is object's index among the resources, and first lies at 80
    // in that buffer, after the matrix (64) and colour (16). A copy is listed as variable, source,
    // destination and size, so colour's 16 bytes go from 64 in the buffer to 64 in the record.
    const ShaderInstancing& block = boxes.variants->variants[0].instancing;
    EXPECT_EQ(block.record_size, 80u);
    EXPECT_EQ(block.buffer_offset, boxes.resources[0].slot_offset);
    EXPECT_EQ(block.first_element_variable, 1u);
    EXPECT_EQ(block.first_element_offset, 80u);
    ASSERT_EQ(block.copies.size(), 2u);
    const u32 copies[2][4] = {{1, 0, 0, 64}, {1, 64, 64, 16}};
    for (u32 i = 0; i < 2; ++i) {
        const InstancingCopy& copy = block.copies[i];
        EXPECT_EQ((std::array<u32, 4>{copy.variable, copy.source_offset, copy.destination_offset,
                                      copy.size}),
                  (std::array<u32, 4>{copies[i][0], copies[i][1], copies[i][2], copies[i][3]}));
    }
    // The second variant has no instancing statement and does not take over the first one's, so
    // its record size is 0.
    const ShaderInstancing& plain = boxes.variants->variants[1].instancing;
    EXPECT_EQ(plain.record_size, 0u);
    EXPECT_TRUE(plain.copies.empty());

    const struct {
        const char* lines;
        const char* message;
    } wrong[] = {
        {"instancing 80 buffer=instances first=object.first\n"
         "instance_copy object.colour at=72",
         "an instance_copy of 16 bytes at 72 does not fit a record of 80 bytes"},
        {"instancing 80 buffer=instances first=object.first\ninstance_copy object.shine at=0",
         "line 6: constant buffer object has no constant shine"},
        {"instancing 80 buffer=object first=object.first", "no resource slot object"},
        {"instancing 80 buffer=instances first=first", "'first' is not BUFFER.VARIABLE"},
        {"instancing 80 buffer=instances", "instancing SIZE buffer=RESOURCE"},
        {"instance_copy object.colour", "instance_copy BUFFER.VARIABLE at=OFFSET"},
    };
    for (const auto& c : wrong) {
        try {
            write_shader_library(program + c.lines, directory.path());
            ADD_FAILURE() << c.lines;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// A program written from text is described by its code: its constant buffers' members reach the
// automatic variables, the material-variable table and the shared buffers, and every binding
// table names its resource by index.
TEST(ShaderLibraryText, CompiledProgramsAreLaidOutFromTheirCode) {
    test::TempDirectory directory;
    // By HLSL's packing rules tint is at 64 and gloss fits behind it at 76, in the same 16-byte
    // row. Each element of an array starts a new row, so weights lie at 80 and 96, the data ends
    // at 100 and the buffer is rounded up to 112. camera ends at 68 and is rounded up to 80.
    test::write_whole_file(directory / "vs.hlsl", R"(
        cbuffer object : register(b0) {
            float4x4 world_view_proj; float3 tint; float gloss; float weights[2]; };
        cbuffer camera : register(b1) { float4x4 sun; float time; };
        float4 main(float3 p : POSITION0) : SV_Position {
            return mul(float4(p, 1), world_view_proj) * tint.x * weights[1] * sun[0][0] * time; })");
    test::write_whole_file(directory / "ps.hlsl", R"(
        cbuffer object : register(b0) {
            float4x4 world_view_proj; float3 tint; float gloss; float weights[2]; };
        Texture2D diffuse : register(t0);
        SamplerState diffuse_sampler : register(s0);
        float4 main(float4 p : SV_Position) : SV_Target {
            return diffuse.Sample(diffuse_sampler, p.xy) * gloss; })");
    std::string text = R"(
        program lit size=16
        pass opaque
        resource camera kind=1
        stage vertex vs.hlsl entry=main
        stage pixel ps.hlsl entry=main
        shader mesh
        alternative default lit
    )";
    Loaded loaded(write_shader_library(text, directory.path()));
    ASSERT_TRUE(loaded.ok);
    const ShaderProgram& lit = loaded.library.programs[0];
    // Gives the index by which the binding tables refer to a resource, so the checks need not
    // assume whether object or diffuse comes first. An unknown name gives 0xFFFFFFFF, which is no
    // valid index; a name used as a subscript below must therefore be present.
    auto index_of = [&](const char* name) {
        for (u32 i = 0; i < lit.resources.size(); ++i)
            if (lit.resources[i].name == id32(name))
                return i;
        return 0xFFFFFFFFu;
    };
    // The declared shared buffer keeps its place; the code's buffer and texture follow it.
    ASSERT_EQ(lit.resources.size(), 3u);
    EXPECT_EQ(lit.resources[0].kind, 1u);
    const ShaderProgramResource& object = lit.resources[index_of("object")];
    EXPECT_EQ(object.kind, 0u);
    EXPECT_EQ(lit.resources[index_of("diffuse")].kind, 2u);
    ASSERT_EQ(lit.constant_buffers.size(), 2u);
    const ShaderConstantBufferDesc& values = lit.constant_buffers[1]; // after the camera's
    EXPECT_EQ(values.size, 112u);
    // Three slots come before the values: 24 bytes each for camera and object and 8 for the
    // texture, 56 in all, and the next multiple of 16 is 64. The size=16 in the text is too small
    // for this and gives way to the end of the values.
    EXPECT_EQ(values.offset % 16, 0u);
    EXPECT_GE(values.offset, 24u + 24u + 8u);
    EXPECT_EQ(lit.instance_data_size, values.offset + 112u);
    // The scalar array's 16-byte rows cannot be said as packed elements: it is left out.
    ASSERT_EQ(values.variables.size(), 3u);
    EXPECT_EQ(values.variables[1].type, u32(shader_vector3));
    EXPECT_EQ(values.variables[1].offset, 64u);
    EXPECT_EQ(values.variables[2].offset, 76u);

    const ShaderStageCode& vertex = lit.variants->variants[0].stages[0];
    const ShaderStageCode& pixel = lit.variants->variants[0].stages[4];
    ASSERT_EQ(vertex.constant_buffers.size(), 2u);
    EXPECT_EQ(vertex.constant_buffers[0].variable, index_of("object"));
    EXPECT_EQ(vertex.constant_buffers[1].variable, index_of("camera"));
    ASSERT_EQ(pixel.constant_buffers.size(), 1u);
    EXPECT_EQ(pixel.constant_buffers[0].variable, index_of("object"));
    ASSERT_EQ(pixel.resource_views.size(), 1u);
    EXPECT_EQ(pixel.resource_views[0].variable, index_of("diffuse"));

    ShaderManager manager(default_allocator());
    manager.register_shaders(loaded.library.shaders.data(), 1, loaded.library.programs.data(), 1);
    ShaderInstanceCache cache(default_allocator());
    ASSERT_TRUE(manager.find_shader(id32("mesh"), cache));
    ShaderInstanceEntry entry = cache.entry(manager.pass_index(id32("default"), false));
    ASSERT_NE(entry.instance, nullptr);
    const ObjectShaderBindings& bindings = entry.instance->bindings;
    // world_view_proj is computed when the bindings are applied, so it is left out of the table of
    // material variables. The offset found for tint counts from the start of the block, not of its
    // buffer.
    const MaterialVariable* tint = bindings.find_material_variable(id32("tint"));
    ASSERT_NE(tint, nullptr);
    EXPECT_EQ(tint->offset, values.offset + 64);
    ASSERT_NE(bindings.find_material_variable(id32("gloss")), nullptr);
    EXPECT_EQ(bindings.find_material_variable(id32("world_view_proj")), nullptr);
    // The automatic product lands where the code reads it.
    ObjectShaderContext context;
    context.block = entry.constants;
    context.world = Matrix4x4::identity();
    // With view and projection left at identity, the product is the world matrix itself. The 5 at
    // row 3, column 0 comes out as float 3 when transposed; untransposed it would be float 12.
    context.world.m[3][0] = 5.0f;
    context.view = Matrix4x4::identity();
    context.projection = Matrix4x4::identity();
    bindings.apply(context);
    f32 stored[16];
    std::memcpy(stored, entry.constants->data + values.offset, sizeof stored);
    EXPECT_EQ(stored[3], 5.0f); // transposed: the translation ends the first row
    EXPECT_EQ(stored[0], 1.0f);
    // camera was declared with kind=1, so its values are kept by the manager and shared instead of
    // lying in the block. Its size and members still come from the code.
    const SharedConstantBuffer* camera = manager.find_shared_buffer(id32("camera"));
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->resource.size, 80u);
    ASSERT_EQ(camera->description.variables.size(), 2u);
    EXPECT_EQ(camera->description.variables[1].offset, 64u);
    cache.clear();
    manager.release_shaders(loaded.library.shaders.data(), 1, loaded.library.programs.data());
    manager.release_programs(loaded.library.programs.data(), 1);

    // Two stages that disagree on a buffer describe no program.
    test::write_whole_file(directory / "other.hlsl", R"(
        cbuffer object : register(b0) { float4 tint; };
        float4 main(float4 p : SV_Position) : SV_Target { return tint; })");
    // vs.hlsl declares object with a matrix first and 112 bytes, other.hlsl with a single float4.
    // A program has one layout for a buffer of a given name, so the writer throws instead of
    // choosing between the two.
    EXPECT_THROW(write_shader_library("program p\nstage vertex vs.hlsl entry=main\n"
                                      "stage pixel other.hlsl entry=main",
                                      directory.path()),
                 std::invalid_argument);
}

} // namespace
} // namespace korvalin::shader_library_test
