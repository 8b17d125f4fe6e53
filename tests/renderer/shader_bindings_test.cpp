/*
 * Tests how shader constants and resource handles reach a program's constant block or the buffers
 * shared between programs. Object tests bind a program, fill a context, call apply and read the
 * bytes back; matrices are stored transposed, so they are turned back before comparison. Light
 * tests check the scoring, the ranking into slots and the bounding sphere on which both rest. The
 * camera test registers a program with a manager, updates the shared buffers and walks the
 * recorded upload commands. Expected matrices come from the plain product below, with vectors as
 * rows, so world times view times projection is the order throughout.
 */
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/render_settings.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_resource_set.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/shading/object_lights.h"
#include "renderer/shading/object_shader_bindings.h"
#include "renderer/shading/render_material.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/render_camera.h"
#include "tests/support/doubles/recording_render_device.h"
#include "tests/support/render_globals_scope.h"
#include "tests/support/shader_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace korvalin::shader_bindings_test {
namespace {

using namespace data_writer;
using test::constant_buffer;
using test::id32;
using test::LoadedLibrary;
using test::program_layout;
using test::read_at;

// Accumulates into out, which is why it must start zeroed. The left factor applies first to a row
// vector, so product(world, view) takes an object position into view space.
Matrix4x4 product(const Matrix4x4& a, const Matrix4x4& b) {
    Matrix4x4 out{};
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 4; ++c)
            for (u32 k = 0; k < 4; ++k)
                out.m[r][c] += a.m[r][k] * b.m[k][c];
    return out;
}

// The matrix a block holds at an address, transposed back.
Matrix4x4 stored(const u8* at) {
    f32 raw[16];
    std::memcpy(raw, at, 64);
    Matrix4x4 m;
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 4; ++c)
            m.m[r][c] = raw[c * 4 + r];
    return m;
}

// Compares with an absolute tolerance of 1e-4, since the inverses and chained products are not bit
// exact. EXPECT rather than ASSERT lets one run report each differing element; element 7, for
// example, is row 1, column 3.
void expect_near(const Matrix4x4& a, const Matrix4x4& b, const char* what) {
    for (u32 i = 0; i < 16; ++i)
        EXPECT_NEAR(a.m[i / 4][i % 4], b.m[i / 4][i % 4], 1e-4f) << what << " element " << i;
}

// Puts the translation in row 3, as row vectors need. The scale touches only the upper 3x3
// diagonal, so it does not multiply the translation: (4, -2, 7) with scale 2 moves the origin to
// exactly (4, -2, 7).
Matrix4x4 translation_scale(f32 x, f32 y, f32 z, f32 scale) {
    Matrix4x4 m = Matrix4x4::identity();
    m.m[0][0] = m.m[1][1] = m.m[2][2] = scale;
    m.m[3][0] = x;
    m.m[3][1] = y;
    m.m[3][2] = z;
    return m;
}

// Builds an invertible matrix with no zero pattern to lean on. Indices 0, 5, 10 and 15 are the
// diagonal, at least 2.9, while the other three entries of a row add up to at most 0.3, so the
// determinant cannot vanish. The last column is not 0, 0, 0, 1, so an inverse that assumes an
// affine matrix would fail the comparisons. Different seeds give different matrices, which exposes
// a swapped source.
Matrix4x4 skewed(f32 seed) {
    Matrix4x4 m;
    for (u32 i = 0; i < 16; ++i)
        m.m[i / 4][i % 4] = (i % 5 == 0 ? 3.0f : 0.0f) + 0.1f * std::sin(seed + f32(i));
    return m;
}

// A program instance and one block of it, bound as the manager binds them.
struct Drawn {
    // Order matters here: the program pointer must be set before bind and init, which both take
    // the instance. The instance points into loaded, and context.block points at this object's own
    // member, so a Drawn has to stay where it was built.
    explicit Drawn(const ShaderProgramDesc& desc)
        : loaded(test::library_of({desc})), instance(default_allocator()) {
        // ASSERT macros return from the enclosing function and cannot be used in a constructor,
        // hence EXPECT.
        EXPECT_TRUE(loaded.ok);
        instance.program = &loaded.library.programs[0];
        instance.bindings.bind(instance);
        block.init(instance, nullptr);
        context.block = &block;
    }
    // The block's memory is released by hand, through the same default allocator that the instance
    // was given.
    ~Drawn() { default_allocator().deallocate(block.data); }

    // Declared first so that it is destroyed last: the instance holds a pointer to a program
    // stored in here.
    LoadedLibrary loaded;
    ShaderProgramInstance instance;
    ShaderConstantBlock block;
    ObjectShaderContext context;
};

// Gives one program every automatic matrix plus two material variables, then checks which names
// were classed as which before apply runs and which bytes were written after it.
TEST(ObjectShaderBindings, WritesMatricesTheirProductsAndInversesTransposed) {
    auto m = [](const char* name, u32 offset) {
        return test::ConstantVariable{name, shader_matrix4x4, 1, offset};
    };
    // The two resource entries take 24 bytes each, so the first constant buffer begins at byte 48.
    // It is 976 bytes long, which puts the second at 1024 and ends the block at 1040. Offsets in
    // the variable lists are relative to their own buffer.
    Drawn d(program_layout(
        "object", 1040, {{"object", 0, 0}, {"narrow", 0, 24}},
        {constant_buffer({m("world", 0),
                          m("inv_world", 64),
                          m("view", 128),
                          m("inv_view", 192),
                          m("proj", 256),
                          m("world_view", 320),
                          m("inv_world_view", 384),
                          m("view_proj", 448),
                          m("inv_view_proj", 512),
                          m("world_view_proj", 576),
                          m("bounding_volume", 640),
                          m("last_world", 704),
                          {"bones", shader_matrix4x4_array, 2, 768},
                          {"tint", shader_vector4, 1, 896},
                          m("custom", 912)},
                         976, 48),
         // A "view" too small for a matrix is neither written nor a material variable.
         constant_buffer({{"view", shader_vector4, 1, 0}}, 16, 1024)}));
    const ObjectShaderBindings& bindings = d.instance.bindings;
    // The recorded offset counts from the start of the block, not of the buffer: 48 + 768 = 816. A
    // name the program does not declare reports no_offset.
    EXPECT_EQ(bindings.bones_offset(), 48u + 768);
    EXPECT_EQ(bindings.last_bones_offset(), ObjectShaderBindings::no_offset);
    std::vector<u32> materials;
    for (const MaterialVariable& v : bindings.material_variables())
        materials.push_back(v.name);
    // Only the expected ids are sorted. The actual list is compared as it comes, so this also
    // requires material variables to be held in ascending id order.
    std::vector<u32> expected = {id32("tint"), id32("custom")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(materials, expected);
    ASSERT_NE(bindings.find_material_variable(id32("custom")), nullptr);
    EXPECT_EQ(bindings.find_material_variable(id32("custom"))->offset, 48u + 912);

    ObjectShaderContext& c = d.context;
    // The world mixes skew, translation and scale, so a product taken in the wrong order or a
    // missing inverse shows up in the results.
    c.world = product(skewed(1), translation_scale(4, -2, 7, 2));
    c.view = skewed(2);
    c.projection = skewed(3);
    c.last_world = translation_scale(1, 1, 1, 1);
    BoundingVolume box{{1, 2, 3}, {4, 6, 8}, 100};
    // The context keeps only the address, so the box must live until apply has run.
    c.bounds = &box;
    ShaderConstantSet values(default_allocator());
    values.add_variable({shader_vector4, 1, id32("tint"), 0});
    values.add_variable({shader_matrix4x4, 1, id32("custom"), 0});
    values.add_variable({shader_matrix4x4, 1, id32("world"), 0}); // automatic: not the set's
    // The variables are declared first and rebuild follows; only then are values written into the
    // set.
    values.rebuild();
    const f32 tint[4] = {1, 2, 3, 4};
    std::memcpy(values.variable_data(0), tint, 16);
    values.set_matrix(id32("custom"), skewed(4));
    // A decoy: the set also holds a "world", with a different matrix. The check on "world" below
    // passes only if the context's matrix wins.
    values.set_matrix(id32("world"), skewed(9));
    c.constant_set = &values;
    // Apply is expected to carry this word from the bindings into the context, which the last
    // check of the test reads.
    d.instance.bindings.word = 0x1234;
    bindings.apply(c);

    // From here the offsets match those in the variable list, because the 48 bytes of resource
    // entries are skipped.
    const u8* at = d.block.data + 48;
    const Matrix4x4 wv = product(c.world, c.view);
    const Matrix4x4 vp = product(c.view, c.projection);
    expect_near(stored(at + 0), c.world, "world");
    expect_near(stored(at + 128), c.view, "view");
    expect_near(stored(at + 256), c.projection, "proj");
    expect_near(stored(at + 320), wv, "world_view");
    expect_near(stored(at + 448), vp, "view_proj");
    expect_near(stored(at + 576), product(wv, c.projection), "world_view_proj");
    expect_near(stored(at + 704), c.last_world, "last_world");
    const Matrix4x4 identity = Matrix4x4::identity();
    // Inverses are checked by multiplying back to identity, which needs no second inversion
    // routine in the test.
    expect_near(product(stored(at + 64), c.world), identity, "inv_world");
    expect_near(product(stored(at + 192), c.view), identity, "inv_view");
    expect_near(product(stored(at + 384), wv), identity, "inv_world_view");
    expect_near(product(stored(at + 512), vp), identity, "inv_view_proj");
    // Row 0 is the box minimum, row 1 the maximum and row 2 the extent, here (4 - 1, 6 - 2, 8 - 3)
    // = (3, 4, 5). The radius of 100 appears nowhere in the matrix.
    Matrix4x4 volume = {{{1, 2, 3, 0}, {4, 6, 8, 0}, {3, 4, 5, 0}, {0, 0, 0, 0}}};
    expect_near(stored(at + 640), volume, "bounding_volume");
    EXPECT_EQ(std::memcmp(at + 896, tint, 16), 0);
    expect_near(stored(at + 912), skewed(4), "custom"); // transposed on the way in
    EXPECT_EQ(read_at<u64>(at, 768), 0u);               // the owners write the palettes
    // The four-float "view" in the second buffer stays zero. Writing 64 bytes there would run past
    // the block, which ends at 1040.
    EXPECT_EQ(read_at<u64>(d.block.data, 1024), 0u);
    EXPECT_EQ(c.word, 0x1234u);
}

// Covers the lookup order for resource names: found only in the material, in both places, only in
// the set, as the back buffer alias, and in neither.
TEST(ObjectShaderBindings, ResourceHandlesComeFromTheMaterialThenTheResourceSet) {
    Drawn d(program_layout(
        "textured", 48,
        {{"diffuse", 2, 0}, {"both", 2, 8}, {"scene", 2, 16}, {"gone", 2, 24}, {"plain", 2, 32}},
        {}));
    test::RecordingRenderDevice device;
    device.back_buffer_width = 64;
    device.back_buffer_height = 32;
    device.create_swap_chain(nullptr, false);
    device.create_swap_chain(nullptr, false);
    // Chain 1 is made current while chain 0 has a different handle, so resolving the alias to the
    // first chain would give 0x01000010 and fail.
    device.set_current_swap_chain(1);
    device.back_buffer(0)->handle = 0x01000010;
    device.back_buffer(1)->handle = 0x01000011;

    RenderMaterial material(default_allocator());
    material.texture_slots.push_back({id32("diffuse"), 0, 7});
    material.texture_slots.push_back({id32("both"), 0, 8});
    RenderResourceSet set(default_allocator());
    RenderTexture texture(default_allocator());
    texture.handle = 9;
    RenderTexture plain(default_allocator());
    plain.handle = 10;
    set.set(id32("both"), &texture);
    set.set(id32("plain"), &plain);
    // The alias stands for whichever back buffer is current; the real handle is looked up when the
    // bindings are applied.
    set.set(id32("scene"), device.back_buffer_alias());

    ObjectShaderContext& c = d.context;
    c.device = &device;
    c.material = &material;
    c.resource_set = &set;
    d.instance.bindings.apply(c);
    const u8* data = d.block.data;
    EXPECT_EQ(read_at<u32>(data, 0), 7u);
    EXPECT_EQ(read_at<u32>(data, 8), 8u);           // the material's, not the set's
    EXPECT_EQ(read_at<u32>(data, 16), 0x01000011u); // the current swap chain's back buffer
    // "gone" is in neither source, so its entry receives the explicit no-handle value.
    EXPECT_EQ(read_at<u32>(data, 24), no_render_handle);
    EXPECT_EQ(read_at<u32>(data, 32), 10u);
}

// A light as the render world writes it, before it is stored transposed.
Matrix4x4 light(Vector3 position, f32 type, f32 start, f32 inverse_range, Vector3 colour,
                Vector3 direction = {0, 1, 0}, f32 spot_offset = 0, f32 spot_scale = 10) {
    return {{{position.x, position.y, position.z, type},
             {direction.x, direction.y, direction.z, spot_offset},
             {start, inverse_range, 1, spot_scale},
             {colour.x, colour.y, colour.z, 1}}};
}

// Transposes a readable record into the layout score_light reads, so the cases below can be
// written row by row.
f32 score(const Matrix4x4& record, Vector3 centre, f32 radius) {
    f32 transposed[16];
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 4; ++c)
            transposed[c * 4 + r] = record.m[r][c];
    return score_light(transposed, {centre, radius});
}

// An omni light reaches start + 1 / inverse_range, so start 1 and inverse range 1 end at distance
// 2. The sphere's radius extends that: at distance 2.5 a radius of 0.6 leaves 1.9, which is in
// range. Exactly 2 with radius 0 scores nothing. The spots reach 1 / 0.05 = 20, far beyond their
// spheres, so only the cone decides those cases.
TEST(ObjectLights, ScoresOnlyLightsThatReachTheSphere) {
    const Vector3 white = {1, 1, 1};
    struct Case {
        const char* name;
        Matrix4x4 record;
        Vector3 centre;
        f32 radius;
        bool reaches;
    };
    std::vector<Case> cases = {
        {"omni in range", light({0, 0, 0}, 0, 1, 1, white), {1.5f, 0, 0}, 0, true},
        {"omni touching through the radius",
         light({0, 0, 0}, 0, 1, 1, white),
         {2.5f, 0, 0},
         0.6f,
         true},
        {"omni at the end of its range", light({0, 0, 0}, 0, 1, 1, white), {2, 0, 0}, 0, false},
        {"omni past its range", light({0, 0, 0}, 0, 1, 1, white), {3, 0, 0}, 0, false},
        {"spot along its axis", light({0, 0, 0}, 1, 0, 0.05f, white), {0, 5, 0}, 0.5f, true},
        {"spot whose cone misses", light({0, 0, 0}, 1, 0, 0.05f, white), {5, 1, 0}, 0.5f, false},
        {"spot behind", light({0, 0, 0}, 1, 0, 0.05f, white), {0, -5, 0}, 0.5f, false},
        {"type above 1", light({0, 0, 0}, 2, 1, 1, white), {1.5f, 0, 0}, 0, false},
        {"type NaN", light({0, 0, 0}, std::nanf(""), 1, 1, white), {1.5f, 0, 0}, 0, false},
        {"type far below 0 lights as omni",
         light({0, 0, 0}, -1e30f, 1, 1, white),
         {1.5f, 0, 0},
         0,
         true},
        {"black", light({0, 0, 0}, 0, 1, 1, {0, 0, 0}), {1.5f, 0, 0}, 0, false},
    };
    // Only the sign of the score matters here: a light reaches the sphere when it scores above
    // zero. The case name is printed on failure because the loop shares one line.
    for (const Case& c : cases)
        EXPECT_EQ(score(c.record, c.centre, c.radius) > 0.0f, c.reaches) << c.name;

    // Luminance weights: green counts most; inside the falloff start the attenuation is 1.
    EXPECT_NEAR(score(light({0, 0, 0}, 0, 5, 1, {1, 0, 0}), {1, 0, 0}, 0), 0.2127f, 1e-6f);
    // The sphere is at distance 1 and the falloff starts at 5, so the score is the colour's weight
    // alone.
    EXPECT_NEAR(score(light({0, 0, 0}, 0, 5, 1, {0, 0, 1}), {1, 0, 0}, 0), 0.0721f, 1e-6f);
}

// Checks three small rankings with known answers, then a large one against a simple reference
// loop.
TEST(ObjectLights, KeepTheStrongestAndTheFirstOfEqualOnes) {
    // Writes each record column by column, m[0][0], m[1][0], m[2][0] and so on, which is the
    // transposed form rank_lights expects. Light l starts at float 16 * l.
    auto records = [](std::vector<Matrix4x4> lights) {
        std::vector<f32> out;
        for (const Matrix4x4& l : lights)
            for (u32 i = 0; i < 16; ++i)
                out.push_back(l.m[i % 4][i / 4]);
        return out;
    };
    BoundingSphere sphere{{0, 0, 0}, 0.5f};
    // These omni lights start fading at 0 and reach 10 units, so positions 2 and -2 are equally
    // far from a sphere at the origin and differ only by brightness.
    auto at = [](f32 x, f32 brightness) {
        return light({x, 0, 0}, 0, 0, 0.1f, {brightness, brightness, brightness});
    };
    i32 chosen[max_object_lights];
    // Two equal lights for one slot: the first keeps it.
    std::vector<f32> equal = records({at(2, 1), at(-2, 1)});
    rank_lights(sphere, equal.data(), 2, 1, chosen);
    EXPECT_EQ(chosen[0], 0);
    // Weak, medium, strong for two slots: the strong one takes the weak one's slot.
    std::vector<f32> three = records({at(2, 0.2f), at(2, 0.5f), at(2, 0.9f)});
    rank_lights(sphere, three.data(), 3, 2, chosen);
    // Light 0 (0.2) takes slot 0 and light 1 (0.5) takes slot 1. Light 2 (0.9) then replaces the
    // weakest, slot 0, while slot 1 is left alone, giving {2, 1}.
    EXPECT_EQ(std::vector<i32>(chosen, chosen + 2), (std::vector<i32>{2, 1}));
    // Nothing that reaches: every slot empty.
    rank_lights(sphere, three.data(), 0, 3, chosen);
    // The -1 entries also show that slots left over from the previous ranking are cleared, even
    // with no lights to go through.
    EXPECT_EQ(std::vector<i32>(chosen, chosen + 3), (std::vector<i32>{-1, -1, -1}));

    // Many lights with many equal scores: the same slots as the plain rule, which replaces the
    // first of the weakest slots when a light scores strictly more.
    std::vector<Matrix4x4> many;
    // A fixed seed with wrapping unsigned arithmetic gives the same lights on every run.
    u32 seed = 7;
    for (u32 i = 0; i < 150; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The top three bits choose x from -4 to 3, and three lower bits choose a brightness from
        // 0 to 1.75 in steps of 0.25. That is only 64 combinations for 150 lights, so duplicates
        // are certain. Brightness 0 scores nothing and must never take a slot.
        many.push_back(at(f32(seed >> 29) - 4.0f, f32((seed >> 24) & 7) / 4.0f));
    }
    std::vector<f32> many_records = records(many);
    for (u32 n : {1u, 5u, 16u}) {
        std::vector<f32> scores(n, 0.0f);
        std::vector<i32> expected(n, -1);
        for (u32 l = 0; l < many.size(); ++l) {
            f32 s = score_light(&many_records[16 * l], sphere);
            // min_element returns the first of equal minima, so empty slots, which score 0, fill
            // from the left. Together with the strict comparison below, this fixes which light
            // wins a tie, and rank_lights has to give the same indices in the same slots.
            u32 weakest = u32(std::min_element(scores.begin(), scores.end()) - scores.begin());
            if (s > scores[weakest]) {
                scores[weakest] = s;
                expected[weakest] = i32(l);
            }
        }
        rank_lights(sphere, many_records.data(), u32(many.size()), n, chosen);
        EXPECT_EQ(std::vector<i32>(chosen, chosen + n), expected) << n << " slots";
    }
}

TEST(ObjectLights, TheLightsVariableGetsAtMostSixteenOfTheFrustumLights) {
    // One 24-byte resource entry and 8 bytes of gap put the constant buffer at byte 32. The array
    // is declared with 18 elements, two more than the writer may fill.
    ShaderProgramDesc lit =
        program_layout("lit", 24 + 8 + 18 * 64, {{"object", 0, 0}},
                       {constant_buffer({{"lights", shader_matrix4x4_array, 18, 0}}, 18 * 64, 32)});
    Drawn d(lit);
    const f32 marker = 42.0f;
    // Marks the first float of element 16, just past the sixteen slots. It must survive both calls
    // to apply.
    std::memcpy(d.block.data + 32 + 16 * 64, &marker, 4);

    ShaderConstantSet environment(default_allocator());
    environment.add_variable({shader_matrix4x4_array, 50, id32("frustum_lights"), 0});
    environment.add_variable({shader_scalar, 1, id32("n_frustum_lights"), 0});
    environment.rebuild();
    const Vector3 white = {1, 1, 1};
    // The middle light has type 2 and cannot score, so the first and third are expected to end up
    // side by side.
    std::vector<Matrix4x4> frustum = {light({0, 0, 0}, 0, 0, 0.1f, white),
                                      light({1, 0, 0}, 2, 0, 0.1f, white),
                                      light({3, 0, 0}, 0, 0, 0.1f, white)};
    environment.set_matrix_array(id32("frustum_lights"), frustum.data(), 3);
    environment.set_scalar(id32("n_frustum_lights"), 3.9f); // truncated to 3

    BoundingVolume box{{-1, -1, -1}, {1, 1, 1}, 5};
    ObjectShaderContext& c = d.context;
    // With an identity world the sphere stays at the origin. Half the box diagonal is about 1.73,
    // below the given radius of 5, so the box decides the size, and both omni lights, which reach
    // 10 units, touch it.
    c.world = Matrix4x4::identity();
    c.constant_set = &environment;
    // Without a box nothing is written.
    d.instance.bindings.apply(c);
    EXPECT_EQ(read_at<u64>(d.block.data, 32), 0u);

    c.bounds = &box;
    d.instance.bindings.apply(c);
    const u8* lights = d.block.data + 32;
    const u8* given = environment.variable_data(0);
    // The chosen records are copied byte for byte, since the set already holds them transposed.
    EXPECT_EQ(std::memcmp(lights, given, 64), 0);
    EXPECT_EQ(std::memcmp(lights + 64, given + 128, 64), 0); // the type-2 light is skipped
    // An unused slot still has the two constant ones of a light record, at [2][2] and [3][3], but
    // its colour is black, so it adds no light.
    Matrix4x4 empty{};
    empty.m[2][2] = empty.m[3][3] = 1;
    for (u32 i = 2; i < 16; ++i)
        expect_near(stored(lights + 64 * i), empty, "empty slot");
    EXPECT_EQ(read_at<f32>(lights, 16 * 64), marker);

    // A program without "lights" never ranks them.
    Drawn plain(program_layout("plain", 96, {{"object", 0, 0}},
                               {constant_buffer({{"world", shader_matrix4x4, 1, 0}}, 64, 32)}));
    for (const ObjectBinding& binding : plain.instance.bindings.bindings())
        EXPECT_NE(binding.writer, &write_object_lights);
}

// The box gives a sphere around its centre only when the given radius is larger than half the
// diagonal. Otherwise the sphere is centred on the origin and has the given radius.
TEST(ObjectLights, SphereFollowsTheBoxOrTheOriginRadius) {
    BoundingVolume box{{0, 0, 0}, {2, 4, 4}, 10};
    BoundingSphere s = bounding_sphere_from_box(box);
    // The diagonal of a 2 by 4 by 4 box is sqrt(4 + 16 + 16) = 6, so half of it is 3, and the
    // centre is (1, 2, 2).
    EXPECT_FLOAT_EQ(s.radius, 3.0f);
    EXPECT_FLOAT_EQ(s.centre.y, 2.0f);
    box.radius = 3.0f; // not greater than half the diagonal: the origin's sphere
    s = bounding_sphere_from_box(box);
    EXPECT_FLOAT_EQ(s.radius, 3.0f);
    EXPECT_FLOAT_EQ(s.centre.y, 0.0f);
    Matrix4x4 world = translation_scale(10, 0, 0, 1);
    world.m[1][1] = 2; // stretched along y
    // The centre goes through the whole matrix: x is 1 + 10 = 11 and y is 1 * 2 = 2. The radius
    // grows by the largest axis scale, 1.5 * 2 = 3, so the sphere still covers the stretched
    // object.
    s = transform_bounding_sphere({{1, 1, 0}, 1.5f}, world);
    EXPECT_FLOAT_EQ(s.centre.x, 11.0f);
    EXPECT_FLOAT_EQ(s.centre.y, 2.0f);
    EXPECT_FLOAT_EQ(s.radius, 3.0f);
}

// Follows camera values and numeric settings into two shared buffers, then checks the recorded
// uploads. The settings scope has to exist before the shaders are registered, because settings are
// matched to buffer variables at that point.
TEST(CameraShaderBindings, FillSharedBuffersPerViewportAndUploadThemInNameOrder) {
    test::RenderGlobalsScope globals("glow = 2.5  label = \"x\"");
    auto v = [](const char* name, u32 type, u32 offset) {
        return test::ConstantVariable{name, type, 1, offset};
    };
    ShaderProgramDesc desc = program_layout(
        "camera", 48, {{"view_constants", 1, 0}, {"more_constants", 1, 24}},
        {constant_buffer(
             {v("camera_view", shader_matrix4x4, 0),
              v("camera_inv_projection", shader_matrix4x4, 64),
              v("camera_pos", shader_vector3, 128), v("camera_unprojection", shader_vector3, 140),
              v("camera_near_far", shader_vector3, 152), v("back_buffer_size", shader_vector2, 164),
              v("screen_aspect", shader_scalar, 172), v("time", shader_scalar, 176),
              v("delta_time", shader_scalar, 180), v("glow", shader_scalar, 184),
              v("label", shader_scalar, 188), v("late", shader_scalar, 192),
              v("camera_last_view_projection", shader_matrix4x4, 196),
              v("camera_world", shader_vector4, 260)},
             276, 0),
         constant_buffer({v("time", shader_scalar, 0)}, 16, 0)});
    LoadedLibrary loaded(test::library_of({desc}));
    ASSERT_TRUE(loaded.ok);
    ShaderManager manager(default_allocator());
    manager.register_shaders(loaded.library.shaders.data(), 1, loaded.library.programs.data(), 1);
    // Made after the buffers: no binding in them.
    RenderVariant* late = render_settings()->append(id32("late"));
    // The value is 7 so that the 0 expected at offset 192 can only mean that the variable was left
    // unwritten.
    late->set_number(7);
    render_settings()->sort();

    CameraProjection projection{0.5f, 100.0f, 1.0f, 0, 0, 0, 0, 1};
    Matrix4x4 pose = translation_scale(1, 2, 3, 1);
    RenderCamera camera(projection, pose);
    camera.update_view_projection(640, 360, -1);
    // The previous pair differs from the current matrices, so writing the current view projection
    // into the last-frame variable would be noticed.
    camera.previous_view = skewed(5);
    camera.previous_projection = skewed(6);
    CameraShaderView view = camera.shader_view();
    // The aspect of 1.75 is deliberately not 640 / 360, about 1.78, so the test can tell that it
    // is taken from here and not worked out from the size.
    CameraShaderContext holder{&view, {640, 360}, 12.5f, 0.25f, 1.75f};
    RenderContext context(default_allocator());
    manager.update_camera_constants(holder, &context);

    const SharedConstantBuffer* view_buffer = manager.find_shared_buffer(id32("view_constants"));
    ASSERT_NE(view_buffer, nullptr);
    // This pointer is read again after the second update at the end, so it relies on the buffer's
    // memory staying in place.
    const u8* data = static_cast<const u8*>(view_buffer->resource.data);
    const Matrix4x4& p = camera.projection_matrix;
    expect_near(stored(data), camera.view, "camera_view");
    expect_near(product(stored(data + 64), p), Matrix4x4::identity(), "camera_inv_projection");
    // Seventeen floats from byte 128 to 196: position, unprojection, near and far with a zero
    // third component, buffer size, aspect, time, delta time, then "glow", "label" and "late". The
    // unprojection is the reciprocals of the projection's [0][0] and [2][1] with 1 between them.
    // "label" is a string setting and so gives 0.
    const f32 expected[] = {1,   2,   3,     1 / p.m[0][0], 1,     1 / p.m[2][1], 0.5f, 100, 0,
                            640, 360, 1.75f, 12.5f,         0.25f, 2.5f,          0,    0};
    for (u32 i = 0; i < std::size(expected); ++i)
        EXPECT_FLOAT_EQ(read_at<f32>(data, 128 + 4 * i), expected[i]) << "float " << i;
    expect_near(stored(data + 196), product(camera.previous_view, camera.previous_projection),
                "camera_last_view_projection");
    // The variable has 16 bytes and a pose needs 64, so nothing is written.
    EXPECT_EQ(read_at<f32>(data, 260), 0.0f); // declared too small for the pose

    // Uploads: one per shared buffer, in the order of their name ids, with their data.
    std::vector<const SharedConstantBuffer*> buffers = {
        view_buffer, manager.find_shared_buffer(id32("more_constants"))};
    std::sort(buffers.begin(), buffers.end(), [](auto* a, auto* b) { return a->name < b->name; });
    std::vector<CommandRecord> records;
    CommandRecord record;
    context.commands().rewind();
    while (context.commands().next_record(record))
        records.push_back(record);
    // ASSERT stops the test here, because the loop below indexes both records.
    ASSERT_EQ(records.size(), 2u);
    for (u32 i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].kind, u32(render_command_update_constant_buffer));
        // The payload holds the address of the buffer's data at byte 8 and the contents from byte
        // 32. Time lies at 176 in the view buffer and at 0 in the other, so reading 12.5 shows
        // that each command carries its own buffer's bytes.
        EXPECT_EQ(read_at<u64>(records[i].payload, 8), u64(buffers[i]->resource.data)) << i;
        EXPECT_EQ(read_at<f32>(records[i].payload, 32 + (buffers[i] == view_buffer ? 176 : 0)),
                  12.5f)
            << i;
    }

    // A setting that stops being a number writes 0.
    render_settings()->find(id32("glow"))->set_string("bright", render_settings()->allocator());
    // Without a context the buffers' memory is still refreshed. "glow" keeps its binding from
    // registration, so its old 2.5 is overwritten with 0 and does not linger.
    manager.update_camera_constants(holder, nullptr);
    EXPECT_EQ(read_at<f32>(data, 184), 0.0f);
}

} // namespace
} // namespace korvalin::shader_bindings_test
