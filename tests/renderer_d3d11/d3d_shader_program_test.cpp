// Shader programs built into device passes over the graphics layer's recording double: render
// states written over the pass defaults (blend alpha factors derived from the colour ones),
// samplers and the sRGB views they select, stream output from vertex bytecode, and the shaders
// given back when the program goes.
#include "foundation/memory/memory_globals.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/d3d11/d3d_resource_manager.h"
#include "renderer/d3d11/d3d_stage_bindings.h"
#include "renderer/d3d11/render_device_settings.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/doubles/recording_d3d11.h"
#include "tests/support/test_shaders.h"
#include "tests/support/textured_draws.h"
#include "tests/support/window_layer_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace korvalin::d3d_shader_program_test {
namespace {

using namespace d3d11;
using testing::ElementsAre;
using testing::IsEmpty;

// Variant stages come vertex, domain, hull, geometry, pixel, compute.
constexpr u32 variant_vertex = 0;
// Counted from 0 in the order above. Domain comes before hull here, unlike the order in which the
// D3D11 pipeline runs them, so an index must be taken from this list.
constexpr u32 variant_pixel = 4;

using test::set_stage_code;

// Appends to what the array already holds. The element type is known from the array, so entries
// after the first can be written as bare brace lists.
template <class T> void fill(PodArray<T>& out, std::initializer_list<T> values) {
    for (const T& value : values)
        out.push_back(value);
}

// A test describes variants, adjusts their tables, then calls build() once; the manager turns each
// variant into a pass. The descriptions stay in the fixture, and a built stage can point back into
// them.
class D3DShaderPrograms : public testing::Test {
protected:
    D3DShaderPrograms() {
        device_ = std::make_unique<D3DRenderDevice>(nullptr);
        RenderDeviceSettings settings;
        EXPECT_TRUE(device_->initialize(&settings));
        // The program refers to the list by pointer, so variants added after this line are still
        // seen when build() runs.
        program_.variants = &variants_;
        backend.take();
    }

    D3DResourceManager& manager() { return device_->resource_manager(); }

    // A variant that draws with the test's vertex and pixel shaders.
    ShaderVariant& add_variant() {
        // Growing the list may move its entries, so finish with the reference from one call before
        // adding the next variant.
        variants_.variants.resize(variants_.variants.size() + 1);
        ShaderVariant& variant = variants_.variants[variants_.variants.size() - 1];
        set_stage_code(variant.stages[variant_vertex], vertex_);
        set_stage_code(variant.stages[variant_pixel], pixel_);
        return variant;
    }

    // The program built as the kind-10 create command builds it.
    D3DShaderProgram& build() {
        // The shift binds tighter than the or: the kind goes into the high bits and the slot is 1.
        // The handle stays in description_, where a test finds it again to destroy the program.
        description_.handle = render_resource_shader_program << render_handle_kind_shift | 1;
        description_.program = &program_;
        manager().create(description_);
        // The manager owns the program; the reference is good until the handle is destroyed.
        return *manager().shader_program(description_.handle);
    }

    test::D3D11Messages messages;
    test::RecordingD3D11 backend;
    std::unique_ptr<D3DRenderDevice> device_;
    ShaderVariantList variants_{default_allocator()};
    ShaderProgram program_{default_allocator()};
    RenderShaderProgram description_;
    const std::vector<uint32_t> vertex_ = test::shader_blob("position_uv_vs");
    const std::vector<uint32_t> pixel_ = test::shader_blob("textured_ps");
};

// Colour factors sit at ids 38 (source) and 46 (destination) plus the target's index, operations
// at 54 plus the index, and separate-alpha flags at 62 plus the index. Id 29 switches independent
// blending on. So id 39 is the source factor of target 1.
TEST(PassStates, BlendAlphaFactorsFollowTheColourFactorsTheyCanTake) {
    // The alpha fields expected for one render target; targets a case does not list are not
    // checked.
    struct Target {
        u32 index, source_alpha, destination_alpha, alpha_op;
    };
    struct Case {
        const char* what;
        std::vector<RenderStateEntry> entries;
        std::vector<Target> expected;
    };
    // In the third case target 0 has factor 3, source colour, which cannot serve as an alpha
    // factor, so its field stays 0. Target 1 takes 6 from id 39 and operation 2 from id 55, and
    // target 2 has no entries at all.
    const std::vector<Case> cases = {
        {"target 0's derived factor and operation go to every target",
         {{29, 0, 0, 0}, {38, 0, 5, 0}, {46, 0, 6, 0}, {54, 0, 3, 0}},
         {{0, 5, 6, 3}, {7, 5, 6, 3}}},
        {"zero is no alpha factor: the alpha factor stays",
         {{70, 0, 7, 0}, {38, 0, 1, 0}},
         {{0, 7, 0, 0}, {3, 7, 0, 0}}},
        {"independent blend derives each target from its own factors",
         {{29, 0, 1, 0}, {39, 0, 6, 0}, {55, 0, 2, 0}, {38, 0, 3, 0}},
         {{0, 0, 0, 0}, {1, 6, 0, 2}, {2, 0, 0, 0}}},
        {"a separate alpha on target 0 derives nothing",
         {{62, 0, 1, 0}, {38, 0, 5, 0}, {54, 0, 3, 0}},
         {{0, 0, 0, 0}, {1, 0, 0, 0}}},
        {"a separate alpha on one independent target keeps only that one",
         {{29, 0, 1, 0}, {63, 0, 1, 0}, {39, 0, 5, 0}, {40, 0, 5, 0}},
         {{1, 0, 0, 0}, {2, 5, 0, 0}}},
        {"the later of two equal ids wins", {{38, 0, 5, 0}, {38, 0, 8, 0}}, {{0, 8, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BlendHolder holder;
        // Starts from all zeroes instead of the default description, so a nonzero alpha field can
        // only have come from the entries. The cast tells the compiler that overwriting a class
        // object bytewise is intended.
        std::memset(static_cast<void*>(&holder.desc), 0, sizeof holder.desc);
        PodArray<RenderStateEntry> entries(default_allocator());
        for (const RenderStateEntry& entry : c.entries)
            entries.push_back(entry);
        apply_blend_states(holder, entries);
        for (const Target& target : c.expected) {
            const RenderTargetBlendDesc& got = holder.desc.RenderTarget[target.index];
            EXPECT_EQ(got.SrcBlendAlpha, target.source_alpha) << "target " << target.index;
            EXPECT_EQ(got.DestBlendAlpha, target.destination_alpha) << "target " << target.index;
            EXPECT_EQ(got.BlendOpAlpha, target.alpha_op) << "target " << target.index;
        }
    }
}

// One list goes to all three functions: each picks out the ids it knows and passes over the
// others.
TEST(PassStates, EntriesLandInTheirFieldsAndTheValuesKeptBesideThem) {
    PodArray<RenderStateEntry> entries(default_allocator());
    const f32 half = 0.5f;
    u32 half_bits;
    // Entries carry 32-bit values, so floats travel as their bit pattern: 0.5 is 0x3F000000.
    // Converting the number instead would store 0.
    std::memcpy(&half_bits, &half, 4);
    fill(entries, {RenderStateEntry{1, 0, 1, 0},
                   {4, 0, half_bits, 0},
                   {11, 0, 7, 0},
                   {14, 0, 0x1F0, 0},
                   {21, 0, 3, 0},
                   {24, 5, 9, 11},
                   {102, 1, 0xF, 2},
                   {105, 0, half_bits, 0},
                   {108, 0, 2, 0},
                   {200, 0, 1, 0}});
    // Starts from the pass defaults, so a field without an entry shows whether its default
    // survives.
    RasterizerHolder rasterizer{nullptr, default_pass_rasterizer()};
    apply_rasterizer_states(rasterizer, entries);
    EXPECT_EQ(rasterizer.desc.CullMode, 1u);
    EXPECT_EQ(rasterizer.desc.DepthBiasClamp, 0.5f);
    EXPECT_EQ(rasterizer.desc.FrontCounterClockwise, 1u); // the pass default

    DepthStencilHolder depth;
    depth.desc = default_pass_depth_stencil();
    apply_depth_stencil_states(depth, entries);
    // The entry's value is 7, yet the mask comes out as 1: any nonzero value means writing is on.
    EXPECT_EQ(depth.desc.DepthWriteMask, 1u); // a boolean: all
    // The field is eight bits wide, so 0x1F0 loses its top bit and 0xF0 remains.
    EXPECT_EQ(depth.desc.StencilReadMask, 0xF0);
    EXPECT_EQ(depth.desc.BackFace.StencilDepthFailOp, 3u);
    // The reference keeps its binding next to its value, unlike the fields that go into the
    // description.
    EXPECT_EQ(depth.stencil_reference.binding, 5);
    EXPECT_EQ(depth.stencil_reference.value, 9u);
    EXPECT_EQ(depth.fourth.value, 0x3F800000u); // its default, 1.0

    BlendHolder blend;
    apply_blend_states(blend, entries);
    EXPECT_EQ(blend.sample_mask.value, 0xFu);
    EXPECT_EQ(blend.factor[2], 0.5f);
    // The entry's value 2 has only bit 1 set, and only target 1 is marked.
    EXPECT_THAT(blend.srgb_targets, ElementsAre(0, 1, 0, 0, 0, 0, 0, 0));
}

TEST_F(D3DShaderPrograms, AVariantWithoutBlendEntriesDrawsWithTheDefaultBlendState) {
    add_variant();
    ShaderVariant& blended = add_variant();
    // Blending on for target 0: one, inverse source alpha, add, all channels.
    fill(blended.render_states, {RenderStateEntry{30, 0, 1, 0},
                                 {38, 0, 2, 0},
                                 {46, 0, 6, 0},
                                 {54, 0, 1, 0},
                                 {94, 0, 0xF, 0}});
    D3DShaderProgram& program = build();
    // Variants become passes one for one and in order, so pass 0 is the plain variant and pass 1
    // the blended one.
    ASSERT_EQ(program.pass_count(), 2u);

    const D3DShaderPass& plain = *program.pass(0);
    BlendDesc zero;
    // Cleared bytewise because memcmp also compares padding, which plain initialisation need not
    // set.
    std::memset(static_cast<void*>(&zero), 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&plain.blend().desc, &zero, sizeof zero), 0);
    // In D3D11 a null blend state selects the default one, so this pass still draws.
    EXPECT_EQ(plain.blend().state, nullptr); // no state asked for: nothing for the layer to refuse
    EXPECT_NE(plain.rasterizer().state, nullptr);
    EXPECT_NE(plain.depth_stencil().state, nullptr);
    ASSERT_NE(plain.stage(ShaderStage::vertex), nullptr);
    ASSERT_NE(plain.stage(ShaderStage::pixel), nullptr);
    EXPECT_EQ(plain.stage(ShaderStage::geometry), nullptr);

    const D3DShaderPass& second = *program.pass(1);
    ASSERT_NE(second.blend().state, nullptr);
    EXPECT_EQ(second.blend().desc.RenderTarget[0].DestBlendAlpha, 6u);
    // Both passes share the cached shaders.
    EXPECT_EQ(second.stage(ShaderStage::vertex)->shader, plain.stage(ShaderStage::vertex)->shader);
    // Each pass holds one reference to the shader, although it was created once.
    EXPECT_EQ(manager().shader_references(plain.stage(ShaderStage::vertex)->shader), 2u);
    EXPECT_THAT(messages.take(), IsEmpty());
}

TEST_F(D3DShaderPrograms, StreamOutputWithoutGeometryBytecodeRunsTheVertexBytecode) {
    ShaderVariant& variant = add_variant();
    // Given to the vertex stage alone, so that finding it under the geometry stage proves where
    // the tables came from.
    fill(variant.stages[variant_vertex].constant_buffers, {ConstantBufferBinding{0, 64, 0, 0}});
    fill(variant.stream_output, {StreamOutputEntry{0, 0, 0, 4, 0}});
    D3DShaderProgram& program = build();

    const D3DShaderStage* geometry = program.pass(0)->stage(ShaderStage::geometry);
    ASSERT_NE(geometry, nullptr);
    // Compared by address: the geometry stage refers to the vertex stage's own description, not to
    // a copy.
    EXPECT_EQ(geometry->description, &variant.stages[variant_vertex]);
    auto* shader = static_cast<GeometryShader*>(geometry->shader);
    ASSERT_EQ(shader->stream_output().size(), 1u);
    EXPECT_STREQ(shader->stream_output()[0].SemanticName, "POSITION");
    // Four components of four bytes each make a stride of 16.
    EXPECT_EQ(shader->buffer_strides(), std::vector<uint32_t>{16});
    // The geometry stage is fed by the vertex stage's tables: its own 64-byte constant buffer.
    ASSERT_EQ(geometry->bindings->constant_buffers().size(), 1u);
    EXPECT_EQ(geometry->bindings->constant_buffers()[0].byte_size, 64u);
    // The bytecode is the same, but D3D11 needs a separate geometry shader object to stream out
    // from it.
    EXPECT_NE(geometry->shader, program.pass(0)->stage(ShaderStage::vertex)->shader);
}

TEST_F(D3DShaderPrograms, SamplersAreFoundByNameAndTheirSrgbFlagSelectsViews) {
    const u32 linear_name = 0x11, srgb_name = 0x22;
    ShaderVariant& variant = add_variant();
    variant.sampler_states.resize(3);
    variant.sampler_states[0].name = linear_name;
    variant.sampler_states[1].name = srgb_name;
    // Id 13 with value 1 is the sRGB flag; id 0 sets the filter, where 0 means point sampling in
    // D3D11.
    fill(variant.sampler_states[1].states, {RenderStateEntry{13, 0, 1, 0}, {0, 0, 0, 0}});
    // A second sampler of the first name: the first one wins.
    variant.sampler_states[2].name = linear_name;
    ShaderStageCode& pixel = variant.stages[variant_pixel];
    // Samplers and views use opposite slots: the sRGB sampler is in slot 0 but its view in slot 1.
    // Matching by slot instead of by name would mark the wrong view. No sampler state is called
    // 0x33.
    fill(pixel.samplers, {SamplerBinding{srgb_name, 0, 0}, {linear_name, 1, 0}, {0x33, 2, 0}});
    fill(pixel.resource_views,
         {ResourceViewBinding{linear_name, 0, 0, 0}, {srgb_name, 1, 1, 0}, {0x33, 2, 2, 0}});
    const D3DShaderPass& pass = *build().pass(0);

    // The duplicate still gets an entry of its own; it is merely not the one that lookups by name
    // find.
    ASSERT_EQ(pass.samplers().size(), 3u);
    const StageBindings& bindings = *pass.stage(ShaderStage::pixel)->bindings;
    ASSERT_EQ(bindings.samplers().size(), 3u);
    EXPECT_EQ(bindings.samplers()[0], pass.samplers()[1].holder);
    EXPECT_EQ(bindings.samplers()[1], pass.samplers()[0].holder);
    // An unknown name leaves its slot empty and does not shift the slots around it.
    EXPECT_EQ(bindings.samplers()[2], nullptr);
    ASSERT_EQ(bindings.srgb_reads().size(), 3u);
    // Indexed by view slot, not sampler slot; a view whose name has no sampler reads without sRGB.
    EXPECT_EQ(bindings.srgb_reads()[0], 0);
    EXPECT_EQ(bindings.srgb_reads()[1], 1);
    EXPECT_EQ(bindings.srgb_reads()[2], 0);
    EXPECT_EQ(pass.samplers()[1].holder->desc.Filter, filter::min_mag_mip_point);
    EXPECT_EQ(pass.samplers()[0].holder->desc.AddressU, address::wrap); // the pass default
    EXPECT_NE(pass.samplers()[0].holder->state, nullptr);
}

TEST_F(D3DShaderPrograms, DestroyingTheProgramGivesItsShadersBack) {
    ShaderVariant& variant = add_variant();
    fill(variant.stages[variant_pixel].constant_buffers, {ConstantBufferBinding{0, 32, 0, 0}});
    D3DShaderProgram& program = build();
    // Held here so that the counts can still be asked for once the cache lets them go.
    Ref<Shader> vertex(program.pass(0)->stage(ShaderStage::vertex)->shader);
    Ref<Shader> pixel(program.pass(0)->stage(ShaderStage::pixel)->shader);
    ASSERT_EQ(manager().shader_references(vertex.get()), 1u);
    // One dynamic constant buffer that the CPU can write, made for the pixel stage's 32-byte
    // binding. The vertex stage declares none.
    EXPECT_THAT(backend.calls_starting("create_buffer"),
                ElementsAre("create_buffer 32 usage=2 bind=0x4 cpu=0x10000 misc=0x0 stride=0"));

    // The passes go with the program, so the reference obtained from build() must not be used
    // after this.
    manager().destroy(render_resource_shader_program, description_.handle);
    EXPECT_EQ(manager().shader_references(vertex.get()), 0u);
    EXPECT_EQ(manager().shader_references(pixel.get()), 0u);
    EXPECT_EQ(manager().shader_program(description_.handle), nullptr);
}

TEST_F(D3DShaderPrograms, AStageTheLayerRefusesIsAbsent) {
    ShaderVariant& variant = add_variant();
    // Pixel bytecode in the vertex slot: the layer refuses a blob of another stage.
    set_stage_code(variant.stages[variant_vertex], pixel_);
    // A refused stage does not stop the build: the pass exists and its other stage is usable.
    const D3DShaderPass& pass = *build().pass(0);
    EXPECT_EQ(pass.stage(ShaderStage::vertex), nullptr);
    EXPECT_NE(pass.stage(ShaderStage::pixel), nullptr);
    // The refusal is expected here, so its messages are taken without being checked.
    messages.take();
}

} // namespace
} // namespace korvalin::d3d_shader_program_test
