/*
 * Pins down, byte by byte, where shader constants lie in memory and how their values survive
 * copying, rebuilding and reloading. The ShaderConstantSet tests declare variables, call rebuild()
 * to give them offsets, then write by name and read the raw bytes back. The block and cache tests
 * go through a ShaderManager: a library built in memory is read and registered, and find_shader
 * binds a cache whose entries lead to the constant blocks. Later registrations and releases then
 * change the layout under that cache. The last two tests search a block for variables and give the
 * reader layouts that do not fit.
 */
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_library_resource.h"
#include "renderer/shading/shader_manager.h"
#include "tests/support/data_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/shader_fixture.h"
#include "tests/support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace korvalin::shader_constants_test {
namespace {

using namespace data_writer;
using test::constant_buffer;
using test::id32;
using test::LoadedLibrary;
using test::program_layout;
using test::read_at;

// Element [r][c] holds first + 4r + c, so no two of the sixteen are equal and a transposed store
// can be told from a plain one. With first = 100, [1][0] is 104 and [0][1] is 101.
Matrix4x4 counting_matrix(f32 first) {
    Matrix4x4 m;
    for (u32 i = 0; i < 16; ++i)
        m.m[i / 4][i % 4] = first + f32(i);
    return m;
}

// Values begin at 32: the 24 bytes of the default slot, rounded up to a multiple of 16. In the
// first case the scalar takes 32 to 36, the vector3 36 to 48 and the two matrices 48 to 176, which
// gives 4 + 12 + 128 = 144 bytes of values. In the second, count 0 still takes the 16 bytes of one
// vector4, so b lands at 48 and the data ends at 52.
TEST(ShaderConstantSet, LaysOutSlotsThenValuesSixteenAligned) {
    struct Case {
        const char* name;
        std::vector<ShaderVariable> variables;
        std::vector<u32> offsets; // after rebuild
        u32 value_size;
        u32 data_size;
    };
    std::vector<Case> cases = {
        {"scalar, vector3, two matrices",
         {{shader_scalar, 1, id32("a"), 0},
          {shader_vector3, 1, id32("b"), 0},
          {shader_matrix4x4, 2, id32("c"), 0}},
         {32, 36, 48},
         144,
         176},
        {"count 0 takes one element",
         {{shader_vector4_array, 0, id32("a"), 0}, {shader_scalar, 1, id32("b"), 0}},
         {32, 48},
         20,
         52},
        {"no variables", {}, {}, 0, 32},
    };
    for (const Case& c : cases) {
        // The inner scope destroys the set before live_blocks is read, so a count other than zero
        // means that the set left a block behind.
        test::TestAllocator allocator;
        {
            ShaderConstantSet set(allocator);
            for (const ShaderVariable& v : c.variables)
                set.add_variable(v);
            set.rebuild();
            // Rebuilding again lays out from scratch, not from the moved offsets.
            set.rebuild();
            ASSERT_EQ(set.variables().size(), c.offsets.size()) << c.name;
            for (u32 i = 0; i < c.offsets.size(); ++i)
                EXPECT_EQ(set.variables()[i].offset, c.offsets[i]) << c.name << " " << i;
            EXPECT_EQ(set.value_size(), c.value_size) << c.name;
            EXPECT_EQ(set.value_offset(), 32u) << c.name;
            EXPECT_EQ(set.data_size(), c.data_size) << c.name;
            // The "default" slot describes the values; everything else starts at zero.
            const u8* data = set.data();
            EXPECT_EQ(read_at<u32>(data, 0), u32(render_resource_constant_buffer)) << c.name;
            EXPECT_EQ(read_at<u32>(data, 4), no_render_handle) << c.name;
            EXPECT_EQ(read_at<u64>(data, 8), 32u) << c.name;
            EXPECT_EQ(read_at<u32>(data, 16), c.value_size) << c.name;
            for (u32 i = 24; i < set.data_size(); ++i)
                ASSERT_EQ(data[i], 0) << c.name << " byte " << i;
        }
        EXPECT_EQ(allocator.live_blocks, 0u) << c.name;
    }
}

// narrow holds 4 bytes and guard is declared right after it, so a writer that went by the size of
// its argument rather than of the variable would spill into guard. bones, with room for two
// matrices, has tail behind it for the same purpose.
TEST(ShaderConstantSet, WritersStopAtTheDeclaredSize) {
    ShaderConstantSet set(default_allocator());
    set.add_variable({shader_scalar, 1, id32("narrow"), 0});
    set.add_variable({shader_vector4, 1, id32("guard"), 0});
    set.add_variable({shader_matrix4x4_array, 2, id32("bones"), 0});
    set.add_variable({shader_scalar, 1, id32("tail"), 0});
    set.add_variable({shader_scalar, 1, id32("twice"), 0});
    set.add_variable({shader_scalar, 1, id32("twice"), 0});
    // Writes before the first rebuild have nowhere to go.
    set.set_scalar(id32("narrow"), 1.0f);
    EXPECT_EQ(set.data(), nullptr);
    set.rebuild();

    // The guard is filled by index, straight into the set's memory. set_pointer then offers 8
    // bytes and set_matrix 64 to a 4-byte variable; whatever part of them is stored must end
    // before guard.
    const f32 guard[4] = {7, 7, 7, 7};
    std::memcpy(set.variable_data(1), guard, 16);
    set.set_pointer(id32("narrow"), 0xFFFFFFFFFFFFFFFFull);
    set.set_matrix(id32("narrow"), counting_matrix(1));
    EXPECT_EQ(std::memcmp(set.variable_data(1), guard, 16), 0);

    Matrix4x4 three[3] = {counting_matrix(0), counting_matrix(100), counting_matrix(200)};
    // The result is the number of matrices stored, not offered: three are passed and two fit.
    EXPECT_EQ(set.set_matrix_array(id32("bones"), three, 3), 2u);
    EXPECT_EQ(read_at<f32>(set.variable_data(3), 0), 0.0f); // the tail is untouched
    const u8* bones = set.variable_data(2);
    EXPECT_EQ(read_at<f32>(bones, 4), 4.0f);        // element [1][0] transposed to [0][1]
    EXPECT_EQ(read_at<f32>(bones, 64 + 4), 104.0f); // the second matrix
    EXPECT_EQ(set.set_matrix_array(id32("missing"), three, 3), 0u);

    // A name declared twice is no error: the write reaches both places, variables 4 and 5, instead
    // of stopping at the first match.
    set.set_scalar(id32("twice"), 3.0f);
    EXPECT_EQ(read_at<f32>(set.variable_data(4), 0), 3.0f);
    EXPECT_EQ(read_at<f32>(set.variable_data(5), 0), 3.0f);
}

// The two sets declare the same names in different orders, and short with different types, so a
// copy that went by index or by the destination's size would fail here. m, for example, is
// variable 0 in the source and 2 in the destination.
TEST(ShaderConstantSet, CopiesValuesAndTextureHandlesByName) {
    ShaderConstantSet from(default_allocator());
    from.add_variable({shader_matrix4x4, 1, id32("m"), 0});
    from.add_variable({shader_scalar, 1, id32("short"), 0});
    from.add_variable({shader_scalar_array, 4, id32("list"), 0});
    from.add_resource({id32("diffuse"), shader_resource_texture, 0});
    from.add_resource({id32("other"), shader_resource_texture, 0});
    from.rebuild();
    from.set_matrix(id32("m"), counting_matrix(1));
    from.set_scalar(id32("short"), 5.0f);
    from.set_scalar(id32("list"), 9.0f);
    // Resource index 1 is diffuse, because the default slot comes before the resources a caller
    // adds. The handle must arrive in the destination's own diffuse slot, whose offset is taken
    // from its resource list.
    from.set_resource_handle(1, RenderResource{render_resource_texture, 0x77});

    ShaderConstantSet to(default_allocator());
    to.add_variable({shader_vector4, 1, id32("short"), 0}); // declared wider than the source
    to.add_variable({shader_scalar, 1, id32("after"), 0});
    to.add_variable({shader_matrix4x4, 1, id32("m"), 0});
    to.add_variable({shader_scalar_array, 4, id32("list"), 0});
    to.add_resource({id32("diffuse"), shader_resource_texture, 0});
    to.rebuild();
    to.set_scalar(id32("after"), 2.0f);
    const f32 marker[3] = {8, 8, 8};
    std::memcpy(to.variable_data(0) + 4, marker, 12);
    to.copy_values(from);

    EXPECT_EQ(read_at<f32>(to.variable_data(0), 0), 5.0f);
    EXPECT_EQ(std::memcmp(to.variable_data(0) + 4, marker, 12), 0); // only the source's 4 bytes
    EXPECT_EQ(read_at<f32>(to.variable_data(1), 0), 2.0f);
    Matrix4x4 copied;
    std::memcpy(&copied, to.variable_data(2), 64);
    EXPECT_EQ(std::memcmp(&copied, &from.variable_data(0)[0], 64), 0); // as stored
    EXPECT_EQ(read_at<f32>(to.variable_data(3), 0), 0.0f);             // arrays of 5-8 stay
    EXPECT_EQ(read_at<u32>(to.data(), to.resources()[1].slot_offset), 0x77u);
}

// A program whose local buffer "object" (slot 0, values at 64) holds tint, colour and pair; a
// texture slot "diffuse" at 24 and a shared buffer "per_view" at 32.
ShaderProgramDesc textured(const char* name) {
    // The slots take 0 to 24, 24 to 32 and 32 to 56; the values run from 64 to 96. The two buffer
    // descriptions belong to the constant buffers in resource order and pass over the texture: the
    // first is object's, the second per_view's. per_view's 16 bytes live outside the block and are
    // not part of the 96.
    return program_layout(name, 96, {{"object", 0, 0}, {"diffuse", 2, 24}, {"per_view", 1, 32}},
                          {constant_buffer({{"tint", shader_scalar, 1, 0},
                                            {"colour", shader_vector3, 1, 4},
                                            {"pair", shader_vector2, 1, 16}},
                                           32, 64),
                           constant_buffer({{"time", shader_scalar, 1, 0}}, 16, 0)});
}

// A "shader" resource registered with its default values, as the render thread registers one.
struct Registered {
    // Runs the whole path: write the resource's bytes, read the block, read its programs, build
    // the entry, register it with the default values and bind the cache. ok is the result of the
    // two reads and, after them, of find_shader. The early return leaves the cache unbound, so a
    // test must check ok before it calls block().
    Registered(const ShaderLibraryDesc& programs, const std::vector<ShaderDefaultDesc>& defaults)
        : manager(default_allocator()), resource(default_allocator()), entry(default_allocator()),
          cache(default_allocator()) {
        ShaderEntryDesc shader{"s", {{"default", {{programs.programs[0].name, ""}}}}};
        bytes = shader_resource(shader, programs, defaults, {"main"});
        InputArchive archive = test::memory_archive(bytes, default_allocator());
        ok = read_shader_resource(archive, resource, 0x32) &&
             read_shader_resource_programs(resource, 0x32);
        if (!ok)
            return;
        shader_resource_entry(resource, entry);
        manager.register_shaders(&entry, 1, resource.programs.data(), resource.programs.size(),
                                 resource.defaults(), nullptr, nullptr, nullptr);
        ok = manager.find_shader(id32("s"), cache);
    }
    // The destructor's body runs before the members are destroyed, so the cache lets go of its
    // block while the manager and the program layouts still exist.
    ~Registered() { cache.clear(); }
    // Looks the entry up on each call, so after the cache is bound again it gives the current
    // block, whose data may have moved.
    const ShaderConstantBlock& block() {
        return *cache.entry(manager.pass_index(id32("default"), false)).constants;
    }

    std::string bytes;
    ShaderManager manager;
    ShaderResource resource;
    ShaderEntry entry;
    ShaderInstanceCache cache;
    bool ok = false;
};

// tint is 4 bytes at 64 and colour starts right behind it at 68. If both words of tint's default
// were written, 68 would hold 0x40000000 and not colour's 1. pair, at 64 + 16 = 80, is given five
// words and stays zero.
TEST(ShaderConstantBlock, StartsFromTheSlotsAndTheDefaultValues) {
    // colour comes first, so that a tint written too wide would overwrite its first word.
    Registered r(
        test::library_of({textured("lit")}),
        {{"colour", {1, 2, 3}}, {"tint", {0x3F800000, 0x40000000}}, {"pair", {5, 6, 7, 8, 9}}});
    ASSERT_TRUE(r.ok);
    const ShaderConstantBlock& block = r.block();
    const u8* data = block.data;
    // The local buffer's slot describes its values inside this block.
    EXPECT_EQ(read_at<u32>(data, 0), u32(render_resource_constant_buffer));
    EXPECT_EQ(read_at<u32>(data, 4), no_render_handle);
    EXPECT_EQ(read_at<u64>(data, 8), 64u);
    EXPECT_EQ(read_at<u32>(data, 16), 32u);
    // The shared buffer's slot is its resource: the manager's data block and size.
    const SharedConstantBuffer* shared = r.manager.find_shared_buffer(id32("per_view"));
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(std::memcmp(data + 32, &shared->resource, 24), 0);
    EXPECT_EQ(shared->resource.size, 16u);
    // A two-word default for a scalar writes one word; a kind-5 default is ignored.
    EXPECT_EQ(read_at<f32>(data, 64), 1.0f);
    EXPECT_EQ(read_at<u32>(data, 68), 1u);
    EXPECT_EQ(read_at<u32>(data, 76), 3u);
    EXPECT_EQ(read_at<u64>(data, 80), 0u);
    EXPECT_EQ(read_at<u32>(data, 24), 0u); // texture slots start empty
}

TEST(ShaderConstantBlock, ValuesSurviveARebuildWhereNameTypeAndCountStillMatch) {
    Registered r(test::library_of({textured("lit")}), {{"pair", {11, 12}}});
    ASSERT_TRUE(r.ok);
    u8* data = r.block().data;
    const u32 colour[3] = {21, 22, 23};
    std::memcpy(data + 68, colour, 12);
    const u32 tint = 31;
    std::memcpy(data + 64, &tint, 4);
    const u32 texture = 0x41;
    std::memcpy(data + 24, &texture, 4);

    // The rebuilt program moves everything: the values to 128, colour first, the texture slot to
    // 56; tint became a vector2 and pair an array.
    ShaderProgramDesc rebuilt =
        program_layout("lit", 160, {{"diffuse", 2, 56}, {"object", 0, 0}},
                       {constant_buffer({{"colour", shader_vector3, 1, 0},
                                         {"tint", shader_vector2, 1, 12},
                                         {"pair", shader_vector2_array, 1, 20}},
                                        28, 128)});
    LoadedLibrary next(test::library_of({rebuilt}));
    ASSERT_TRUE(next.ok);
    // No default values are passed this time, so a variable that is not carried over reads zero:
    // tint at 128 + 12 = 140 and pair at 128 + 20 = 148, both 8 bytes wide. colour keeps its name,
    // type and count and moves from 68 to 128; the texture handle moves from 24 to 56.
    r.manager.register_shaders(next.library.shaders.data(), 1, next.library.programs.data(), 1,
                               nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(r.manager.find_shader(id32("s"), r.cache));
    const u8* moved = r.block().data;
    EXPECT_EQ(read_at<u64>(moved, 8), 128u);
    EXPECT_EQ(std::memcmp(moved + 128, colour, 12), 0);
    EXPECT_EQ(read_at<u64>(moved, 140), 0u); // tint: another type, so the new default
    EXPECT_EQ(read_at<u64>(moved, 148), 0u); // pair: another type
    EXPECT_EQ(read_at<u32>(moved, 56), texture);
}

// A reload registers the new program before the old one's resource goes: blocks bound to the old
// layout take the new one at once, and an instance that is freed leaves no block behind.
TEST(ShaderInstanceCache, BlocksLeaveAProgramBeforeItsResourceGoes) {
    // Builds a library of one program in which tint lies at values + tint_at in the block. lit(64,
    // 32, 0) puts it at 32, where it shares the start of pad, and lit(128, 64, 16) at 64 + 16 =
    // 80, behind pad. Libraries that use the same name share one instance in a manager.
    auto lit = [](u32 size, u32 values, u32 tint_at, const char* name = "lit") {
        return test::library_of({program_layout(
            name, size, {{"object", 0, 0}},
            {constant_buffer({{"pad", shader_vector4, 1, 0}, {"tint", shader_scalar, 1, tint_at}},
                             tint_at + 16, values)})});
    };
    // Manager and old library are held by pointer so that the test can end them early: the library
    // while the cache is still bound, and later the manager before the cache.
    auto manager = std::make_unique<ShaderManager>(default_allocator());
    auto old = std::make_unique<LoadedLibrary>(lit(64, 32, 0));
    ASSERT_TRUE(old->ok);
    manager->register_shaders(old->library.shaders.data(), 1, old->library.programs.data(), 1);
    ShaderInstanceCache cache(default_allocator());
    ASSERT_TRUE(manager->find_shader(id32("s"), cache));
    const u32 slot = manager->pass_index(id32("default"), false);
    const f32 tint = 0.5f;
    std::memcpy(cache.entry(slot).constants->data + 32, &tint, 4);

    LoadedLibrary reloaded(lit(128, 64, 16));
    ASSERT_TRUE(reloaded.ok);
    manager->register_shaders(reloaded.library.shaders.data(), 1, reloaded.library.programs.data(),
                              1);
    manager->release_shaders(old->library.shaders.data(), 1, old->library.programs.data());
    manager->release_programs(old->library.programs.data(), 1);
    old.reset();
    // The cache has not been bound again since the reload, yet its entry must already lead to a
    // block laid out by the new program. The layout is compared by address, and tint has moved
    // from 32 to 80 with its value.
    const ShaderConstantBlock* block = cache.entry(slot).constants;
    EXPECT_EQ(block->layout, &reloaded.library.programs[0].resources);
    EXPECT_EQ(read_at<f32>(block->data, 80), tint);
    // Binding again carries over from a layout that is still loaded.
    ASSERT_TRUE(manager->find_shader(id32("s"), cache));
    EXPECT_EQ(read_at<f32>(cache.entry(slot).constants->data, 80), tint);

    // The next reload draws with another program, so "lit" is freed.
    LoadedLibrary renamed(lit(64, 32, 0, "lit2"));
    ASSERT_TRUE(renamed.ok);
    manager->register_shaders(renamed.library.shaders.data(), 1, renamed.library.programs.data(),
                              1);
    manager->release_shaders(reloaded.library.shaders.data(), 1, reloaded.library.programs.data());
    manager->release_programs(reloaded.library.programs.data(), 1);
    // lit has lost its last registration, so its instance is freed and the cache's entry is
    // emptied rather than left pointing at it. The next find_shader binds lit2.
    EXPECT_EQ(cache.entry(slot).instance, nullptr);
    EXPECT_EQ(cache.entry(slot).constants, nullptr);
    ASSERT_TRUE(manager->find_shader(id32("s"), cache));
    EXPECT_NE(cache.entry(slot).constants, nullptr);

    // A manager that goes first empties the caches still bound to it.
    manager.reset();
    EXPECT_EQ(cache.state, 0u);
    EXPECT_EQ(cache.entry(slot).constants, nullptr);
}

// Both libraries define lit under the same id, so the manager keeps one instance for the two and
// draws with the one registered last. tint therefore sits at 64 + 16 = 80 while the newer is
// registered and at 32 + 0 = 32 once it is released. Its value must follow, and the instance must
// live until the older library is released too.
TEST(ShaderInstanceCache, AnInstanceSharedByTwoResourcesOutlivesTheNewerOne) {
    auto lit = [](u32 size, u32 values, u32 tint_at) {
        return test::library_of({program_layout(
            "lit", size, {{"object", 0, 0}},
            {constant_buffer({{"pad", shader_vector4, 1, 0}, {"tint", shader_scalar, 1, tint_at}},
                             tint_at + 16, values)})});
    };
    ShaderManager manager(default_allocator());
    LoadedLibrary older(lit(64, 32, 0));
    auto newer = std::make_unique<LoadedLibrary>(lit(128, 64, 16));
    ASSERT_TRUE(older.ok && newer->ok);
    manager.register_shaders(older.library.shaders.data(), 1, older.library.programs.data(), 1);
    manager.register_shaders(newer->library.shaders.data(), 1, newer->library.programs.data(), 1);
    ShaderInstanceCache cache(default_allocator());
    ASSERT_TRUE(manager.find_shader(id32("s"), cache));
    const u32 slot = manager.pass_index(id32("default"), false);
    const f32 tint = 0.5f;
    std::memcpy(cache.entry(slot).constants->data + 80, &tint, 4);

    // The newer resource goes first: the instance draws with the older program again.
    manager.release_shaders(newer->library.shaders.data(), 1, newer->library.programs.data());
    manager.release_programs(newer->library.programs.data(), 1);
    newer.reset();
    ShaderProgramInstance* instance = manager.find_program(id32("lit"));
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->program, &older.library.programs[0]);
    const ShaderConstantBlock* block = cache.entry(slot).constants;
    ASSERT_TRUE(block);
    EXPECT_EQ(block->layout, &older.library.programs[0].resources);
    EXPECT_EQ(read_at<f32>(block->data, 32), tint);
    ASSERT_TRUE(manager.find_shader(id32("s"), cache));
    EXPECT_EQ(read_at<f32>(cache.entry(slot).constants->data, 32), tint);

    manager.release_shaders(older.library.shaders.data(), 1, older.library.programs.data());
    manager.release_programs(older.library.programs.data(), 1);
    EXPECT_EQ(manager.find_program(id32("lit")), nullptr);
    EXPECT_EQ(cache.entry(slot).constants, nullptr);
}

// The slots take 0 to 80. The first buffer's values start at 80, with x at 80 and 96; the second's
// start at 112, with y at 112 and x at 116 (three vector2), 140 and 144. The shared buffer's
// values are not in the block. The vector4 at 80 is met first and sets the shape that further
// places must match.
TEST(ShaderVariableCursor, FindsUpToFourPlacesInLocalBuffersOnly) {
    ShaderProgramDesc desc = program_layout(
        "many", 256, {{"first", 0, 0}, {"shared", 1, 24}, {"second", 0, 48}, {"map", 2, 72}},
        {constant_buffer({{"x", shader_vector4, 1, 0}, {"x", shader_vector4, 1, 16}}, 32, 80),
         constant_buffer({{"x", shader_scalar, 1, 0}}, 16, 0),
         constant_buffer({{"y", shader_scalar, 1, 0},
                          {"x", shader_vector2, 3, 4},
                          {"x", shader_scalar, 1, 28},
                          {"x", shader_scalar, 1, 32}},
                         48, 112)});
    LoadedLibrary loaded(test::library_of({desc}));
    ASSERT_TRUE(loaded.ok);
    ShaderProgramInstance instance(default_allocator());
    instance.program = &loaded.library.programs[0];
    // The instance and block are made by hand, without a manager. The test therefore returns the
    // block's data to the default allocator itself, and does the same for scalar_block.
    ShaderConstantBlock block;
    block.init(instance, nullptr);

    // Only places of the first's type and count: a caller writes one value of size() bytes at
    // each, which a smaller place (the scalar at 140) could not hold. The shared buffer's x is
    // not a place.
    ShaderVariableCursor cursor;
    cursor.init(id32("x"), block);
    EXPECT_EQ(std::vector<u32>(cursor.offsets, cursor.offsets + 4),
              (std::vector<u32>{80, 96, ShaderVariableCursor::none, ShaderVariableCursor::none}));
    EXPECT_EQ(cursor.type, shader_vector4);
    EXPECT_EQ(cursor.size(), 16u);
    // Up to four places of one shape.
    ShaderProgramDesc scalars = program_layout("scalars", 64, {{"only", 0, 0}},
                                               {constant_buffer({{"s", shader_scalar, 1, 0},
                                                                 {"s", shader_scalar, 1, 4},
                                                                 {"s", shader_scalar_array, 2, 8},
                                                                 {"s", shader_scalar, 1, 16},
                                                                 {"s", shader_scalar, 1, 20},
                                                                 {"s", shader_scalar, 1, 24}},
                                                                28, 24)});
    LoadedLibrary scalar_library(test::library_of({scalars}));
    ASSERT_TRUE(scalar_library.ok);
    ShaderProgramInstance scalar_instance(default_allocator());
    scalar_instance.program = &scalar_library.library.programs[0];
    ShaderConstantBlock scalar_block;
    scalar_block.init(scalar_instance, nullptr);
    // The array of two at 24 + 8 = 32 differs in type and count and is passed over without using
    // up a place. The scalars at 24, 28, 40 and 44 fill the four places, and a fifth at 48 is
    // dropped.
    cursor.init(id32("s"), scalar_block);
    EXPECT_EQ(std::vector<u32>(cursor.offsets, cursor.offsets + 4),
              (std::vector<u32>{24, 28, 40, 44}));
    default_allocator().deallocate(scalar_block.data);
    cursor.init(id32("y"), block);
    EXPECT_EQ(cursor.offsets[0], 112u);
    EXPECT_EQ(cursor.offsets[1], ShaderVariableCursor::none);
    cursor.init(id32("nothing"), block);
    EXPECT_FALSE(cursor.found());
    EXPECT_EQ(cursor.offsets[0], ShaderVariableCursor::none);

    // The search is limited to the named buffer, so the first x is the vector2 array at 112 + 4 =
    // 116, of 3 * 8 = 24 bytes, and the vector4 in first plays no part. shared does hold an x, but
    // not in the block, and second holds no z.
    cursor.init_in_buffer("second", "x", block);
    EXPECT_EQ(cursor.offsets[0], 116u);
    EXPECT_EQ(cursor.type, shader_vector2);
    EXPECT_EQ(cursor.count, 3u);
    EXPECT_EQ(cursor.size(), 24u);
    cursor.init_in_buffer("shared", "x", block);
    EXPECT_FALSE(cursor.found());
    cursor.init_in_buffer("second", "z", block);
    EXPECT_FALSE(cursor.found());

    EXPECT_EQ(find_shader_variable("map", block), block.data + 72);
    EXPECT_EQ(find_shader_variable("nothing", block), nullptr);
    default_allocator().deallocate(block.data);
}

// Each case breaks one rule. A count of 0 still means one element, so the matrix needs 64 bytes of
// a 32-byte buffer. The array ends at 20 + 3 * 16 = 68 of 64, the buffer at 32 + 48 = 80 of 64,
// the 8-byte texture slot at 68 of 64 and the 24-byte constant slot at 40 of 32. 0xFFFFFFFE + 4
// wraps to 2 in 32 bits, which would pass a check made on the sum.
TEST(ShaderProgramLayout, ReaderRefusesLayoutsOutsideTheInstanceData) {
    auto local = [](std::initializer_list<test::ConstantVariable> variables, u32 size, u32 offset) {
        return constant_buffer(variables, size, offset);
    };
    struct Case {
        const char* name;
        ShaderProgramDesc program;
        const char* message;
    };
    std::vector<Case> cases = {
        {"variable past its buffer",
         program_layout("p", 64, {{"b", 0, 0}}, {local({{"m", shader_matrix4x4, 0, 0}}, 32, 32)}),
         "outside its buffer"},
        {"array past its buffer",
         program_layout("p", 96, {{"b", 0, 0}},
                        {local({{"v", shader_vector4_array, 3, 20}}, 64, 32)}),
         "outside its buffer"},
        {"unknown variable type",
         program_layout("p", 64, {{"b", 0, 0}}, {local({{"v", 11, 1, 0}}, 16, 32)}),
         "unknown type"},
        {"buffer past the data",
         program_layout("p", 64, {{"b", 0, 0}}, {local({{"v", shader_scalar, 1, 0}}, 48, 32)}),
         "constant buffer outside"},
        {"slot past the data", program_layout("p", 64, {{"t", 2, 60}}, {}), "slot outside"},
        {"constant slot past the data", program_layout("p", 32, {{"b", 1, 16}}, {}),
         "slot outside"},
        {"unknown resource kind", program_layout("p", 64, {{"t", 5, 0}}, {}), "unknown kind"},
        {"offset that wraps",
         program_layout("p", 64, {{"b", 0, 0}},
                        {local({{"v", shader_scalar, 1, 0xFFFFFFFE}}, 16, 32)}),
         "outside its buffer"},
    };
    for (const Case& c : cases) {
        // The capture is new for each case, so a message logged for an earlier one cannot satisfy
        // this one.
        test::LogCapture log;
        EXPECT_FALSE(LoadedLibrary(test::library_of({c.program})).ok) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name;
    }
    // At their limits they are accepted; a buffer without a description places nothing.
    EXPECT_TRUE(LoadedLibrary(test::library_of({program_layout(
                                  "p", 64, {{"b", 0, 0}, {"t", 2, 56}, {"bare", 0, 24}},
                                  {local({{"v", shader_vector4_array, 2, 0}}, 32, 32)})}))
                    .ok);
}

} // namespace
} // namespace korvalin::shader_constants_test
