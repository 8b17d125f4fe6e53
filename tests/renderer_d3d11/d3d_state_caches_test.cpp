// The resource manager's caches of state objects, shaders and input layouts over the layer's
// recording double: what is made once and shared, what is counted and let go, what the feature
// level refuses, and how input layouts join and leave vertex declarations.
#include "foundation/memory/memory_globals.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/d3d11/d3d_resource_manager.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/doubles/recording_d3d11.h"
#include "tests/support/test_shaders.h"
#include "tests/support/textured_draws.h"
#include "tests/support/window_layer_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace korvalin::d3d_state_caches_test {
namespace {

using namespace d3d11;
using testing::SizeIs;

using test::render_handle;

// A manager on a device of the first adapter of the double, at the level asked for.
class D3DCaches : public testing::Test {
protected:
    // Builds the manager by hand on a device of its own, since going through
    // D3DRenderDevice::initialize would not let the test choose the feature level. It can be
    // called again in one test, once the former manager is gone.
    D3DResourceManager& manager(uint32_t level = feature_level::level_11_0) {
        // Must come before create_device, which takes the level from the adapter.
        backend.adapters = {{"adapter", level}};
        render_device_ = std::make_unique<D3DRenderDevice>(nullptr);
        EXPECT_EQ(create_device(nullptr, DriverType::hardware, nullptr, 0, nullptr, 0, sdk_version,
                                device_.put(), nullptr, nullptr),
                  s_ok);
        manager_ = std::make_unique<D3DResourceManager>(*render_device_, default_allocator());
        manager_->set_device(device_.get());
        // Creating the device is recorded as well; counts in the tests start from here.
        backend.take();
        return *manager_;
    }

    // Counts calls since the record was last emptied. The prefix can name the kind of object,
    // which keeps, say, blend states apart from samplers.
    size_t made(const std::string& prefix) { return backend.calls_starting(prefix).size(); }

    test::D3D11Messages messages;
    test::RecordingD3D11 backend;
    std::unique_ptr<D3DRenderDevice> render_device_;
    Ref<Device> device_;
    // Declared after the render device it refers to and the device it creates on, so it is
    // destroyed before both.
    std::unique_ptr<D3DResourceManager> manager_;
    const std::vector<uint32_t> vertex = test::shader_blob("position_uv_vs");
    const std::vector<uint32_t> geometry = test::shader_blob("passthrough_gs");
};

TEST_F(D3DCaches, StateObjectsAreMadeOncePerDescription) {
    D3DResourceManager& m = manager();
    RasterizerDesc raster;
    raster.CullMode = cull_mode::none;
    RasterizerState* first = m.rasterizer_state(raster);
    ASSERT_NE(first, nullptr);
    // A copy at another address finds the same state, so descriptions are compared by content.
    EXPECT_EQ(m.rasterizer_state(RasterizerDesc(raster)), first);
    EXPECT_EQ(made("create_state rasterizer"), 1u);

    BlendDesc blend;
    // With independent blending on, target 7's settings count. The two descriptions then differ
    // only in its write mask, where 0x7 leaves out alpha, and a key that covered just the first
    // target would confuse them.
    blend.IndependentBlendEnable = 1;
    BlendState* all_channels = m.blend_state(blend);
    blend.RenderTarget[7].RenderTargetWriteMask = 0x7;
    BlendState* no_alpha = m.blend_state(blend);
    EXPECT_NE(all_channels, nullptr);
    EXPECT_NE(no_alpha, nullptr);
    EXPECT_NE(all_channels, no_alpha);
    EXPECT_EQ(m.blend_state(blend), no_alpha);
    EXPECT_EQ(made("create_state blend"), 2u);

    // A refused description keeps nothing; a failing creation neither, and is tried again.
    BlendDesc zero;
    std::memset(static_cast<void*>(&zero), 0, sizeof zero);
    // All zeroes is no valid blend description: zero is not a D3D11 blend factor or operation.
    EXPECT_EQ(m.blend_state(zero), nullptr);
    messages.take();
    backend.create_pipeline_object_result = e_out_of_memory;
    EXPECT_EQ(m.sampler_state(SamplerDesc()), nullptr);
    backend.create_pipeline_object_result = s_ok;
    EXPECT_NE(m.sampler_state(SamplerDesc()), nullptr);
    // One failed call and one that succeeded. Had the failure been cached, the second request
    // would have returned null without a call.
    EXPECT_EQ(made("create_state sampler"), 2u);
    EXPECT_NE(m.depth_stencil_state(DepthStencilDesc()), nullptr);
}

TEST_F(D3DCaches, ShadersLiveWhileTheyHaveUsers) {
    D3DResourceManager& m = manager();
    // Blobs are held as 32-bit words, while the manager takes sizes in bytes.
    u32 size = u32(vertex.size() * 4);
    VertexShader* shader = m.vertex_shader(vertex.data(), size);
    ASSERT_NE(shader, nullptr);
    EXPECT_EQ(m.vertex_shader(vertex.data(), size), shader);
    // Each request adds a reference, even when it finds the shader in the cache, so each must be
    // matched by a release.
    EXPECT_EQ(m.shader_references(shader), 2u);
    // Held from outside too, to see when the cache lets go.
    Ref<VertexShader> watch(shader);
    m.release_vertex_shader(shader);
    EXPECT_EQ(m.shader_references(shader), 1u);
    m.release_vertex_shader(shader);
    EXPECT_EQ(m.shader_references(shader), 0u);
    // Gives up the test's own reference. A result of 0 shows that the cache had already dropped
    // its one.
    EXPECT_EQ(watch.detach()->release(), 0u);
    // Released again, or never held: nothing happens.
    m.release_vertex_shader(shader);
    m.release_vertex_shader(nullptr);
    // Since the entry was removed, the same bytecode has to be compiled into a new object, which
    // makes the second creation counted below.
    EXPECT_NE(m.vertex_shader(vertex.data(), size), nullptr);
    EXPECT_EQ(made("create_shader vertex"), 2u);

    // A failed creation keeps nothing, and the next request tries again.
    std::vector<uint32_t> pixel = test::shader_blob("textured_ps");
    backend.create_shader_result = e_out_of_memory;
    EXPECT_EQ(m.pixel_shader(pixel.data(), u32(pixel.size() * 4)), nullptr);
    backend.create_shader_result = s_ok;
    EXPECT_NE(m.pixel_shader(pixel.data(), u32(pixel.size() * 4)), nullptr);
    EXPECT_EQ(made("create_shader pixel"), 2u);
}

// Tessellation needs level 11_0, while geometry, stream output and compute are let through from
// 10_1 in these cases. The vertex shader is made at each level tried.
TEST_F(D3DCaches, FeatureLevelsGateStagesBeforeAnythingIsMade) {
    std::vector<uint32_t> hull = test::shader_blob("triangle_hs");
    std::vector<uint32_t> domain = test::shader_blob("triangle_ds");
    std::vector<uint32_t> compute = test::shader_blob("fill_cs");
    struct Case {
        uint32_t level;
        bool tessellation, geometry_and_compute;
    };
    for (const Case& c :
         {Case{feature_level::level_11_0, true, true}, Case{feature_level::level_10_1, false, true},
          Case{feature_level::level_9_3, false, false}}) {
        SCOPED_TRACE(c.level);
        D3DResourceManager& m = manager(c.level);
        EXPECT_EQ(m.hull_shader(hull.data(), u32(hull.size() * 4)) != nullptr, c.tessellation);
        EXPECT_EQ(m.domain_shader(domain.data(), u32(domain.size() * 4)) != nullptr,
                  c.tessellation);
        EXPECT_EQ(m.geometry_shader(geometry.data(), u32(geometry.size() * 4)) != nullptr,
                  c.geometry_and_compute);
        SoDeclarationEntry position{0, "SV_Position", 0, 0, 4, 0};
        EXPECT_EQ(m.geometry_shader_with_stream_output(geometry.data(), u32(geometry.size() * 4),
                                                       &position, 1) != nullptr,
                  c.geometry_and_compute);
        EXPECT_EQ(m.compute_shader(compute.data(), u32(compute.size() * 4)) != nullptr,
                  c.geometry_and_compute);
        EXPECT_NE(m.vertex_shader(vertex.data(), u32(vertex.size() * 4)), nullptr);
        // Hull and domain count as 2, the two geometry variants and compute as 3, the vertex
        // shader as 1. That gives 6 creations at 11_0, 4 at 10_1 and 1 at 9_3.
        size_t created = (c.tessellation ? 2 : 0) + (c.geometry_and_compute ? 3 : 0) + 1;
        EXPECT_THAT(backend.calls_starting("create_shader"), SizeIs(created));
        // The manager refers to the render device, which the next call to manager() replaces, so
        // it has to go first.
        manager_.reset();
    }
    // Silence shows that the manager turned the stages down itself and did not leave it to the
    // layer to refuse them.
    EXPECT_THAT(messages.take(), testing::IsEmpty());
}

// The cache key for a streaming shader covers its declaration entries as well as the bytecode.
TEST_F(D3DCaches, StreamOutputMakesAnotherGeometryShaderThanThePlainOne) {
    D3DResourceManager& m = manager();
    u32 size = u32(geometry.size() * 4);
    SoDeclarationEntry entries[] = {
        {0, "SV_Position", 0, 0, 4, 0}, {0, "TEXCOORD", 0, 0, 2, 0}, {0, "TEXCOORD", 1, 0, 3, 1}};
    GeometryShader* plain = m.geometry_shader(geometry.data(), size);
    GeometryShader* streamed =
        m.geometry_shader_with_stream_output(geometry.data(), size, entries, 3);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(streamed, nullptr);
    EXPECT_NE(plain, streamed);
    EXPECT_TRUE(plain->stream_output().empty());
    ASSERT_EQ(streamed->stream_output().size(), 3u);
    // One buffer, as wide as the components written to slot 0; nothing rasterised.
    EXPECT_THAT(streamed->buffer_strides(), testing::ElementsAre(24u));
    EXPECT_EQ(streamed->rasterized_stream(), so_no_rasterized_stream);
    EXPECT_EQ(m.geometry_shader_with_stream_output(geometry.data(), size, entries, 3), streamed);
    // The same array cut to two entries is another declaration, so its length is part of the key.
    EXPECT_NE(m.geometry_shader_with_stream_output(geometry.data(), size, entries, 2), streamed);
    // The two requests with three entries count together; the one with two entries and the plain
    // shader have counts of their own.
    EXPECT_EQ(m.shader_references(streamed), 2u);
    EXPECT_EQ(m.shader_references(plain), 1u);
}

TEST_F(D3DCaches, InputLayoutsAreSharedPerShaderAndElementList) {
    D3DResourceManager& m = manager();
    // Only the addresses matter: the stage is part of the key and is not looked into, so these
    // integers must never be read as stages.
    int stage_a = 0, stage_b = 0; // stand for two vertex shader stages
    auto* a = reinterpret_cast<const D3DShaderStage*>(&stage_a);
    auto* b = reinterpret_cast<const D3DShaderStage*>(&stage_b);
    // Offsets add up the sizes before them: three floats take 12 bytes, and two more floats lead
    // to 20.
    InputElementDesc elements[] = {{"POSITION", 0, Format::r32g32b32_float, 0, 0},
                                   {"TEXCOORD", 0, Format::r32g32_float, 0, 12},
                                   {"TEXCOORD", 1, Format::r32g32_float, 0, 20}};
    auto key = [&](const D3DShaderStage* stage, InputElementDesc* list) {
        return InputLayoutKey{stage, vertex.data(), u32(vertex.size() * 4), list, 3};
    };
    InputLayout* first = m.input_layout(key(a, elements));
    ASSERT_NE(first, nullptr);
    // Equal names in other memory are the same key.
    std::string name = "TEXCOORD";
    InputElementDesc copy[3] = {elements[0], elements[1], elements[2]};
    // Semantic names are pointers, so the key must compare the text; comparing addresses would
    // make a second layout here.
    copy[1].SemanticName = name.c_str();
    EXPECT_EQ(m.input_layout(key(a, copy)), first);
    EXPECT_EQ(m.input_layout_references(first), 2u);
    // The shader reads only POSITION0 and TEXCOORD0, so changing the third element still gives a
    // valid layout, but a different one.
    copy[2].SemanticIndex = 2;
    InputLayout* other_index = m.input_layout(key(a, copy));
    EXPECT_NE(other_index, nullptr);
    EXPECT_NE(other_index, first);
    // The bytecode and elements are unchanged, yet another stage gets its own layout. This is what
    // lets the layouts of one shader be dropped without touching another's.
    EXPECT_NE(m.input_layout(key(b, elements)), first);
    EXPECT_EQ(made("create_input_layout"), 3u);

    // Missing a semantic the shader reads: nothing is made or kept.
    InputElementDesc no_uv[] = {{"POSITION", 0, Format::r32g32b32_float},
                                {"TEXCOORD", 1, Format::r32g32_float, 0, 12},
                                {"COLOR", 0, Format::r8g8b8a8_unorm, 0, 20}};
    EXPECT_EQ(m.input_layout(key(a, no_uv)), nullptr);
    EXPECT_THAT(messages.take(), testing::ElementsAre(testing::HasSubstr("TEXCOORD0")));
}

TEST_F(D3DCaches, DeclarationsHoldOnePairPerShaderAndLetGoWithTheirShaders) {
    D3DResourceManager& m = manager();
    int stage_a = 0, stage_b = 0;
    auto* a = reinterpret_cast<const D3DShaderStage*>(&stage_a);
    auto* b = reinterpret_cast<const D3DShaderStage*>(&stage_b);
    InputElementDesc elements[] = {{"POSITION", 0, Format::r32g32b32_float, 0, 0},
                                   {"TEXCOORD", 0, Format::r32g32_float, 0, 12}};
    // Every call takes a reference, which merge_input_layout then takes over, whether or not it
    // keeps the pair.
    auto layout = [&](const D3DShaderStage* stage) {
        return m.input_layout({stage, vertex.data(), u32(vertex.size() * 4), elements, 2});
    };
    RenderVertexDeclaration first, second;
    first.handle = render_handle(render_resource_vertex_declaration, 1);
    second.handle = render_handle(render_resource_vertex_declaration, 2);
    m.create(first);
    m.create(second);

    // Two executors made the same pair for the first declaration: one reference stays.
    InputLayout* a_layout = layout(a);
    m.merge_input_layout(first.handle, a, a_layout);
    // The second request raised the count to 2. As the pair is already there, the merge gives the
    // extra reference back and the count returns to 1.
    m.merge_input_layout(first.handle, a, layout(a));
    EXPECT_EQ(m.vertex_declaration(first.handle)->pairs.size(), 1u);
    EXPECT_EQ(m.input_layout_references(a_layout), 1u);
    InputLayout* b_layout = layout(b);
    m.merge_input_layout(first.handle, b, b_layout);
    m.merge_input_layout(second.handle, a, layout(a));
    m.merge_input_layout(second.handle, b, layout(b));
    // One reference for each declaration that holds the pair.
    EXPECT_EQ(m.input_layout_references(a_layout), 2u);

    // Shader a goes: its pairs leave both declarations, b's stay.
    m.drop_input_layouts_of(a);
    for (u32 declaration : {first.handle, second.handle}) {
        const auto& pairs = m.vertex_declaration(declaration)->pairs;
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_EQ(pairs[0].vertex_shader, b);
        EXPECT_EQ(pairs[0].layout, b_layout);
    }
    // With both references returned, the cache has let the layout go; its address is used here
    // only to ask for the count.
    EXPECT_EQ(m.input_layout_references(a_layout), 0u);
    EXPECT_EQ(m.input_layout_references(b_layout), 2u);

    // A declaration that goes releases its pairs; a pair for a declaration already gone too.
    m.destroy(render_resource_vertex_declaration, first.handle);
    EXPECT_EQ(m.input_layout_references(b_layout), 1u);
    // The request raises the count to 2, but there is no declaration to hold the pair, so the
    // merge must release it or the layout would leak.
    m.merge_input_layout(first.handle, b, layout(b));
    EXPECT_EQ(m.input_layout_references(b_layout), 1u);
    messages.take();
}

// None of the three objects is released through the manager before it goes, so its destructor has
// to drop what the caches still hold.
TEST_F(D3DCaches, ObjectsStillUsedGoWithTheManager) {
    D3DResourceManager& m = manager();
    // The Ref adds a reference of its own, which keeps the object alive past the manager and lets
    // the final count be read.
    Ref<VertexShader> shader(m.vertex_shader(vertex.data(), u32(vertex.size() * 4)));
    InputElementDesc elements[] = {{"POSITION", 0, Format::r32g32b32_float, 0, 0},
                                   {"TEXCOORD", 0, Format::r32g32_float, 0, 12}};
    int stage = 0;
    Ref<InputLayout> layout(m.input_layout({reinterpret_cast<const D3DShaderStage*>(&stage),
                                            vertex.data(), u32(vertex.size() * 4), elements, 2}));
    Ref<RasterizerState> state(m.rasterizer_state(RasterizerDesc()));
    ASSERT_TRUE(shader && layout && state);
    manager_.reset();
    // Each object had one reference left, the test's own. A higher result would mean that the
    // manager had leaked one.
    EXPECT_EQ(shader.detach()->release(), 0u);
    EXPECT_EQ(layout.detach()->release(), 0u);
    EXPECT_EQ(state.detach()->release(), 0u);
}

// Looking the key up and adding the new layout have to act as one step; otherwise both threads
// could miss and each create a layout.
TEST_F(D3DCaches, TwoThreadsAskingForANewLayoutShareOne) {
    D3DResourceManager& m = manager();
    InputElementDesc elements[] = {{"POSITION", 0, Format::r32g32b32_float, 0, 0},
                                   {"TEXCOORD", 0, Format::r32g32_float, 0, 12}};
    int stage = 0;
    InputLayoutKey key{reinterpret_cast<const D3DShaderStage*>(&stage), vertex.data(),
                       u32(vertex.size() * 4), elements, 2};
    // Each thread writes its own element, and both are read only after the joins, so the test adds
    // no race of its own.
    InputLayout* got[2] = {};
    std::thread first([&] { got[0] = m.input_layout(key); });
    std::thread second([&] { got[1] = m.input_layout(key); });
    first.join();
    second.join();
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0], got[1]);
    // The thread that came second still counts as a user, so two releases are due for the one
    // layout.
    EXPECT_EQ(m.input_layout_references(got[0]), 2u);
    EXPECT_EQ(made("create_input_layout"), 1u);
}

} // namespace
} // namespace korvalin::d3d_state_caches_test
