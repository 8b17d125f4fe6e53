// Pipeline objects of the layer on both back ends (the recording double and Vulkan on lavapipe
// with the validation layer): states from descriptions checked as the platform checks them,
// shaders from checked blobs, input layouts matched with the vertex shader's signature, and the
// calls that bind them and the targets. Faults of a back end only on the double.
#include "platform/d3d11/d3d11.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/doubles/recording_d3d11.h"
#include "tests/support/test_shaders.h"
#include "tests/support/window_layer_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace korvalin::d3d11 {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Parameter of the suite: `vulkan` decides in SetUp whether the recording double is put in place
// and whether the device gets the debug flag, while `name` becomes the test's suffix and its
// printed value.
struct Backend {
    const char* name;
    bool vulkan;
};

// Found by GoogleTest through argument-dependent lookup, so it has to stay in the namespace of
// Backend. Without it a failing test would show the parameter as raw bytes.
void PrintTo(const Backend& backend, std::ostream* out) {
    *out << backend.name;
}

// Runs a test body once per back end against a fresh device. A test that provokes messages has to
// take them itself, because TearDown fails on whatever is left.
class PipelineObjects : public testing::TestWithParam<Backend> {
protected:
    // The double is not handed to create_device, so its construction alone has to put it in place,
    // and it must come before the device is made. A failed ASSERT here makes GoogleTest skip the
    // test body.
    void SetUp() override {
        if (!GetParam().vulkan)
            recording_ = std::make_unique<test::RecordingD3D11>();
        ASSERT_EQ(create_device(nullptr, DriverType::hardware, nullptr,
                                GetParam().vulkan ? create_device_flag::debug : 0, nullptr, 0,
                                sdk_version, device.put(), nullptr, nullptr),
                  s_ok);
    }
    void TearDown() override {
        // The device goes first so that anything reported while it is destroyed is already in
        // `messages` when the check below reads them.
        device.reset();
        EXPECT_THAT(messages.take(), IsEmpty());
    }

    // Members are destroyed in reverse order, so the device goes before the double it may run on,
    // and the message collector outlasts both. Keep this order when adding members.
    test::D3D11Messages messages;
    std::unique_ptr<test::RecordingD3D11> recording_;
    Ref<Device> device;
};

// The description and object types of a state creation method.
template <class Method> struct MethodOf;
// Matches device methods of exactly the shape `(const D*, O**)` and takes both types from the
// signature. The primary template has no definition, so a method of another shape, such as shader
// creation with its blob and size, stops the build.
template <class D, class O> struct MethodOf<HResult (Device::*)(const D*, O**)> {
    using Desc = D;
    using Object = O;
};

// The lambda's result becomes part of the test name, so a new back end needs a distinct name made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, PipelineObjects,
                         testing::Values(Backend{"recording", false}, Backend{"vulkan", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Starts from default descriptions that must be accepted, then breaks one rule at a time. Each
// refusal has to return e_invalid_arg, leave no object and raise exactly one message.
TEST_P(PipelineObjects, StatesAreMadeFromValidDescriptionsOnly) {
    Ref<RasterizerState> rasterizer;
    Ref<DepthStencilState> depth;
    Ref<BlendState> blend;
    Ref<SamplerState> sampler;
    RasterizerDesc raster_desc;
    raster_desc.CullMode = cull_mode::none;
    EXPECT_EQ(device->create_rasterizer_state(&raster_desc, rasterizer.put()), s_ok);
    ASSERT_TRUE(rasterizer);
    RasterizerDesc read;
    rasterizer->get_desc(&read);
    EXPECT_EQ(read.CullMode, cull_mode::none);
    // A const object without an initialiser compiles only if its type gives its members defaults,
    // so these three are fully set descriptions and not leftover memory.
    const DepthStencilDesc depth_desc;
    const BlendDesc blend_desc;
    const SamplerDesc sampler_desc;
    EXPECT_EQ(device->create_depth_stencil_state(&depth_desc, depth.put()), s_ok);
    EXPECT_EQ(device->create_blend_state(&blend_desc, blend.put()), s_ok);
    EXPECT_EQ(device->create_sampler_state(&sampler_desc, sampler.put()), s_ok);
    EXPECT_TRUE(depth && blend && sampler);
    // Checked only, no object asked for.
    EXPECT_EQ(device->create_blend_state(&blend_desc, nullptr), s_false);

    // `fault` does double duty: it labels the failing case in the trace and is the text that the
    // layer's message must contain.
    struct Case {
        const char* fault;
        std::function<HResult()> create;
    };
    // A creation from the default description with one change, which must be refused.
    auto refused = [&](auto create, auto change) -> std::function<HResult()> {
        // `create` and `change` are captured by value because they are parameters of the outer
        // lambda and are gone once it returns, long before the case loop runs the function.
        return [this, create, change] {
            typename MethodOf<decltype(create)>::Desc desc;
            // The change works on a description built anew in this call, so the faults of one case
            // cannot reach another.
            change(desc);
            Ref<typename MethodOf<decltype(create)>::Object> made;
            // `create` is a pointer to member, and `->*` is applied to the raw pointer from get().
            HResult result = (device.get()->*create)(&desc, made.put());
            EXPECT_FALSE(made);
            return result;
        };
    };
    // These wrappers fix the creation method. Its signature decides through MethodOf what `auto&
    // d` means in the case lambdas, so a field that the description lacks is a compile error.
    auto rasterizer_with = [&](auto change) {
        return refused(&Device::create_rasterizer_state, change);
    };
    auto depth_with = [&](auto change) {
        return refused(&Device::create_depth_stencil_state, change);
    };
    auto blend_with = [&](auto change) { return refused(&Device::create_blend_state, change); };
    auto sampler_with = [&](auto change) { return refused(&Device::create_sampler_state, change); };
    const Case cases[] = {
        {"unknown fill mode", rasterizer_with([](auto& d) { d.FillMode = 0; })},
        {"unknown cull mode", rasterizer_with([](auto& d) { d.CullMode = 4; })},
        {"unknown depth function", depth_with([](auto& d) { d.DepthFunc = 0; })},
        {"depth write mask", depth_with([](auto& d) { d.DepthWriteMask = 2; })},
        // Checked even with stencil off, as the platform does.
        {"unknown stencil operation", depth_with([](auto& d) { d.BackFace.StencilPassOp = 9; })},
        // The all-zero description that pass building falls back to.
        {"unknown colour blend factor",
         blend_with([](auto& d) { std::memset(static_cast<void*>(&d), 0, sizeof d); })},
        {"colour factor for alpha",
         blend_with([](auto& d) { d.RenderTarget[0].SrcBlendAlpha = blend::src_color; })},
        {"unknown blend operation", blend_with([](auto& d) { d.RenderTarget[0].BlendOp = 6; })},
        {"unknown colour blend factor", blend_with([](auto& d) {
             // Independent blending has to be on for this fault to be seen, as it sits in target
             // 7. The same factor without the flag is accepted at the end of the test.
             d.IndependentBlendEnable = 1;
             d.RenderTarget[7].DestBlend = 12;
         })},
        {"unknown filter", sampler_with([](auto& d) { d.Filter = 0x2; })},
        {"unknown address mode", sampler_with([](auto& d) { d.AddressV = 0; })},
        {"anisotropy outside", sampler_with([](auto& d) {
             // The filter is changed along with the limit so that 17 is tried under the filter
             // that makes use of MaxAnisotropy.
             d.Filter = filter::anisotropic;
             d.MaxAnisotropy = 17;
         })},
        {"unknown comparison function", sampler_with([](auto& d) { d.ComparisonFunc = 9; })},
        {"bias outside", sampler_with([](auto& d) { d.MipLODBias = 16.0f; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(c.create(), e_invalid_arg);
        // take() also empties the collector, so the next case starts from nothing and a second
        // message for one fault would fail here.
        EXPECT_THAT(messages.take(), ElementsAre(HasSubstr(c.fault)));
    }
    // Target 7 is not looked at without independent blending.
    BlendDesc shared;
    shared.RenderTarget[7].DestBlend = 12;
    EXPECT_EQ(device->create_blend_state(&shared, blend.put()), s_ok);
}

// Gives the six creation methods their own blob, then three bad ones. `blobs` and `creates` run in
// the same stage order and are indexed together, so a change to one needs the same change in the
// other.
TEST_P(PipelineObjects, EveryStageIsMadeFromItsBlobAndRefusesAnother) {
    const std::vector<uint32_t> blobs[] = {
        test::shader_blob("position_uv_vs"), test::shader_blob("triangle_hs"),
        test::shader_blob("triangle_ds"),    test::shader_blob("passthrough_gs"),
        test::shader_blob("textured_ps"),    test::shader_blob("fill_cs"),
    };
    // Each stage's creation, answering whether it made an object.
    using Create = std::function<HResult(const std::vector<uint32_t>&, bool&)>;
    // The shader types differ, so each function keeps its Ref to itself and reports through
    // `made`, which it overwrites on every call. Blobs are counted in 32-bit words while the
    // device wants bytes, hence `size() * 4`.
    const Create creates[] = {
        [&](const std::vector<uint32_t>& b, bool& made) {
            Ref<VertexShader> s;
            HResult r = device->create_vertex_shader(b.data(), b.size() * 4, nullptr, s.put());
            made = bool(s);
            return r;
        },
        [&](const std::vector<uint32_t>& b, bool& made) {
            Ref<HullShader> s;
            HResult r = device->create_hull_shader(b.data(), b.size() * 4, nullptr, s.put());
            made = bool(s);
            return r;
        },
        [&](const std::vector<uint32_t>& b, bool& made) {
            Ref<DomainShader> s;
            HResult r = device->create_domain_shader(b.data(), b.size() * 4, nullptr, s.put());
            made = bool(s);
            return r;
        },
        [&](const std::vector<uint32_t>& b, bool& made) {
            Ref<GeometryShader> s;
            HResult r = device->create_geometry_shader(b.data(), b.size() * 4, nullptr, s.put());
            made = bool(s);
            return r;
        },
        [&](const std::vector<uint32_t>& b, bool& made) {
            Ref<PixelShader> s;
            HResult r = device->create_pixel_shader(b.data(), b.size() * 4, nullptr, s.put());
            made = bool(s);
            return r;
        },
        [&](const std::vector<uint32_t>& b, bool& made) {
            Ref<ComputeShader> s;
            HResult r = device->create_compute_shader(b.data(), b.size() * 4, nullptr, s.put());
            made = bool(s);
            return r;
        },
    };
    for (uint32_t stage = 0; stage < 6; ++stage) {
        SCOPED_TRACE(stage);
        bool made = false;
        EXPECT_EQ(creates[stage](blobs[stage], made), s_ok);
        EXPECT_TRUE(made);
        // Another stage's blob, a truncated header, a resource table past the end.
        std::vector<uint32_t> truncated(blobs[stage].begin(), blobs[stage].begin() + 5);
        // A copy, since the intact blob is still needed: the preceding stage uses it as its wrong
        // blob, and stage 5 wraps round to blob 0.
        std::vector<uint32_t> overrun = blobs[stage];
        // The fifth word grows by 1000 while the blob keeps its length, which is what sends the
        // table past the end.
        overrun[4] += 1000;
        // The list holds pointers to avoid copying the blobs. The casts give all three the type
        // `const std::vector<uint32_t>*`, because a braced list in a range-for needs one element
        // type.
        for (const std::vector<uint32_t>* bad :
             {&blobs[(stage + 1) % 6], static_cast<const std::vector<uint32_t>*>(&truncated),
              static_cast<const std::vector<uint32_t>*>(&overrun)}) {
            EXPECT_EQ(creates[stage](*bad, made), e_invalid_arg);
            EXPECT_FALSE(made);
        }
        // One message for each of the three bad blobs. They are counted and not compared by text.
        EXPECT_EQ(messages.take().size(), 3u);
    }
}

// Covers how elements are matched to the shader's inputs, how appended offsets are resolved, when
// two layouts share a serial, and which element lists are refused.
TEST_P(PipelineObjects, InputLayoutsFeedEveryInputOfTheVertexShader) {
    std::vector<uint32_t> vertex = test::shader_blob("position_uv_vs");
    // The blob is captured and the same for all calls, so results differ only through the
    // elements. The HResult is returned unchecked because both good and bad lists go through here.
    auto layout = [&](std::vector<InputElementDesc> elements, Ref<InputLayout>& out) {
        return device->create_input_layout(elements.data(), uint32_t(elements.size()),
                                           vertex.data(), vertex.size() * 4, out.put());
    };
    Ref<InputLayout> made;
    // Names match without regard to case; offsets follow the previous element of the slot.
    ASSERT_EQ(layout({{"position", 0, Format::r32g32b32_float, 0, append_aligned_element},
                      {"NORMAL", 0, Format::r32g32b32_float, 0, append_aligned_element},
                      {"TEXCOORD", 0, Format::r32g32_float, 1, append_aligned_element}},
                     made),
              s_ok);
    ASSERT_TRUE(made);
    const auto& elements = made->elements();
    // The position fills bytes 0 to 11 of slot 0 (three floats of 4 bytes), so the normal is
    // placed at 12. The third element is the first in slot 1, so its offset starts again at 0.
    EXPECT_EQ(elements[1].AlignedByteOffset, 12u);
    EXPECT_EQ(elements[2].AlignedByteOffset, 0u);
    // Matching ignores case, but the layout keeps the name as the caller spelled it.
    EXPECT_STREQ(elements[0].SemanticName, "position");
    // The shader has no NORMAL input. Such an element is not an error: it stays in the list, still
    // moves later offsets in its slot, and is marked as having no location.
    EXPECT_EQ(made->locations()[1], InputLayout::no_location);
    EXPECT_NE(made->locations()[0], made->locations()[2]);

    // A layout made again alike, its first gone (a vertex declaration made anew), keeps the
    // serial that back ends key pipelines by, whatever its names are; one that places an input
    // elsewhere has another.
    uint64_t serial = made->serial();
    made.reset();
    // The offsets written out here, 0, 12 and 0, are those that append_aligned_element was
    // resolved to above, so the serial must come from resolved values and not from what the caller
    // passed.
    ASSERT_EQ(layout({{"POSITION", 0, Format::r32g32b32_float, 0, 0},
                      {"normal", 0, Format::r32g32b32_float, 0, 12},
                      {"texcoord", 0, Format::r32g32_float, 1, 0}},
                     made),
              s_ok);
    EXPECT_EQ(made->serial(), serial);
    // The texture coordinate moves from slot 1, offset 0, to slot 0, offset 12, and the normal is
    // dropped, so the shader's input is fetched from another place.
    ASSERT_EQ(layout({{"POSITION", 0, Format::r32g32b32_float, 0, 0},
                      {"TEXCOORD", 0, Format::r32g32_float, 0, 12}},
                     made),
              s_ok);
    EXPECT_NE(made->serial(), serial);

    struct Case {
        const char* fault;
        std::vector<InputElementDesc> elements;
    };
    // Fields left out take the defaults of InputElementDesc. The first case shows that the
    // semantic index counts as well as the name: TEXCOORD with index 1 does not feed TEXCOORD0.
    const Case cases[] = {
        {"no element for the shader's input TEXCOORD0",
         {{"POSITION", 0, Format::r32g32b32_float}, {"TEXCOORD", 1, Format::r32g32_float, 0, 12}}},
        {"not a vertex format",
         {{"POSITION", 0, Format::unknown}, {"TEXCOORD", 0, Format::r32g32_float, 0, 12}}},
        {"two elements of one semantic",
         {{"POSITION", 0, Format::r32g32b32_float},
          {"TEXCOORD", 0, Format::r32g32_float, 0, 12},
          {"texcoord", 0, Format::r32g32_float, 1, 0}}},
        {"input slot beyond 15",
         {{"POSITION", 0, Format::r32g32b32_float, 16}, {"TEXCOORD", 0, Format::r32g32_float}}},
        {"per-vertex element with a step rate",
         {{"POSITION", 0, Format::r32g32b32_float, 0, 0, InputClassification::per_vertex_data, 1},
          {"TEXCOORD", 0, Format::r32g32_float, 0, 12}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(layout(c.elements, made), e_invalid_arg);
        // `made` still held the last good layout when the first case began, so this also shows
        // that a refused creation does not leave an earlier object in the output.
        EXPECT_FALSE(made);
        EXPECT_THAT(messages.take(), ElementsAre(HasSubstr(c.fault)));
    }
    // The signature must come from vertex bytecode.
    std::vector<uint32_t> pixel = test::shader_blob("textured_ps");
    InputElementDesc one{"TEXCOORD", 0, Format::r32g32_float};
    EXPECT_EQ(device->create_input_layout(&one, 1, pixel.data(), pixel.size() * 4, made.put()),
              e_invalid_arg);
    // Drained without looking at the text; otherwise TearDown would fail on it.
    messages.take();
}

// Checks that the shader keeps its own copy of the declaration, and that the rules on streams and
// slots depend on the kind of blob given.
TEST_P(PipelineObjects, StreamOutputKeepsItsDeclarationAndTheBufferRules) {
    std::vector<uint32_t> geometry = test::shader_blob("passthrough_gs");
    std::vector<uint32_t> vertex = test::shader_blob("position_uv_vs");
    SoDeclarationEntry entries[] = {{0, "SV_Position", 0, 0, 4, 0}, {0, "TEXCOORD", 0, 0, 2, 0}};
    // Both entries go to slot 0: four components and two make six, and at 4 bytes each that is a
    // stride of 24.
    uint32_t stride = 24;
    auto make = [&](const std::vector<uint32_t>& blob, const SoDeclarationEntry* declaration,
                    uint32_t count, Ref<GeometryShader>& out) {
        return device->create_geometry_shader_with_stream_output(
            blob.data(), blob.size() * 4, declaration, count, &stride, 1, so_no_rasterized_stream,
            nullptr, out.put());
    };
    Ref<GeometryShader> shader;
    ASSERT_EQ(make(geometry, entries, 2, shader), s_ok);
    ASSERT_EQ(shader->stream_output().size(), 2u);
    EXPECT_STREQ(shader->stream_output()[1].SemanticName, "TEXCOORD");
    // Compares the pointers, not the text: the name must be the shader's own copy, so that the
    // caller's declaration may go away after creation.
    EXPECT_NE(shader->stream_output()[1].SemanticName, entries[1].SemanticName);
    EXPECT_THAT(shader->buffer_strides(), ElementsAre(24u));
    // Stream output straight from a vertex shader.
    EXPECT_EQ(make(vertex, entries, 2, shader), s_ok);

    // Both entries write slot 0 but come from streams 0 and 1, which is refused even for a
    // geometry shader. `split` below differs just in giving stream 1 its own slot.
    SoDeclarationEntry two_streams[] = {{0, "SV_Position", 0, 0, 4, 0},
                                        {1, "TEXCOORD", 0, 0, 2, 0}};
    SoDeclarationEntry split[] = {{0, "SV_Position", 0, 0, 4, 0}, {1, "TEXCOORD", 0, 0, 2, 1}};
    EXPECT_EQ(make(geometry, two_streams, 2, shader), e_invalid_arg);
    // The same declaration is refused for a vertex blob and accepted for a geometry blob on the
    // next line. The two messages expected below therefore belong to the first two calls, in that
    // order.
    EXPECT_EQ(make(vertex, split, 2, shader), e_invalid_arg);
    EXPECT_EQ(make(geometry, split, 2, shader), s_ok);
    EXPECT_THAT(messages.take(), ElementsAre(HasSubstr("one output slot written by two streams"),
                                             HasSubstr("streams other than 0 from a vertex")));
}

// First binds objects that fit, at the highest slots allowed, and expects silence. Then it makes
// calls that break one rule each and expects one message and nothing recorded.
TEST_P(PipelineObjects, BindingCallsTakeObjectsThatFitTheirSlotsOnly) {
    auto texture = [&](uint32_t side, Format format, uint32_t bind_flags) {
        Texture2DDesc desc;
        desc.Width = desc.Height = side;
        desc.Format = format;
        desc.BindFlags = bind_flags;
        Ref<Texture2D> made;
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // lambda that returns the texture.
        EXPECT_EQ(device->create_texture_2d(&desc, nullptr, made.put()), s_ok);
        return made;
    };
    auto buffer = [&](uint32_t bind_flags) {
        BufferDesc desc;
        desc.ByteWidth = 64;
        desc.BindFlags = bind_flags;
        Ref<Buffer> made;
        EXPECT_EQ(device->create_buffer(&desc, nullptr, made.put()), s_ok);
        return made;
    };
    // With all three flags one texture can serve as target, shader resource and unordered access
    // view, so the views below share two textures of 8 by 8.
    const uint32_t colour = bind::render_target | bind::shader_resource | bind::unordered_access;
    Ref<Texture2D> first = texture(8, Format::r8g8b8a8_unorm, colour);
    Ref<Texture2D> second = texture(8, Format::r8g8b8a8_unorm, colour);
    Ref<Texture2D> small = texture(4, Format::r8g8b8a8_unorm, colour);
    Ref<Texture2D> depth_texture = texture(8, Format::d32_float, bind::depth_stencil);
    Ref<RenderTargetView> targets[3];
    // The index fixes the meaning used below: targets 0 and 1 are 8 by 8, target 2 is 4 by 4 and
    // exists for the size mismatches.
    for (auto [i, resource] : {std::pair{0, first.get()}, {1, second.get()}, {2, small.get()}})
        ASSERT_EQ(device->create_render_target_view(resource, nullptr, targets[i].put()), s_ok);
    Ref<DepthStencilView> depth;
    ASSERT_EQ(device->create_depth_stencil_view(depth_texture.get(), nullptr, depth.put()), s_ok);
    Ref<ShaderResourceView> view;
    ASSERT_EQ(device->create_shader_resource_view(first.get(), nullptr, view.put()), s_ok);
    Ref<UnorderedAccessView> unordered;
    ASSERT_EQ(device->create_unordered_access_view(second.get(), nullptr, unordered.put()), s_ok);
    Ref<Buffer> constants = buffer(bind::constant_buffer);
    // Lacks the stream output flag on purpose: it is the buffer refused both as a stream output
    // target and as a constant buffer.
    Ref<Buffer> vertices = buffer(bind::vertex_buffer);
    Ref<Buffer> streamed = buffer(bind::vertex_buffer | bind::stream_output);
    std::vector<uint32_t> vertex_blob = test::shader_blob("position_uv_vs");
    std::vector<uint32_t> pixel_blob = test::shader_blob("textured_ps");
    Ref<VertexShader> vertex;
    Ref<PixelShader> pixel;
    ASSERT_EQ(device->create_vertex_shader(vertex_blob.data(), vertex_blob.size() * 4, nullptr,
                                           vertex.put()),
              s_ok);
    ASSERT_EQ(
        device->create_pixel_shader(pixel_blob.data(), pixel_blob.size() * 4, nullptr, pixel.put()),
        s_ok);
    SamplerDesc sampler_desc;
    Ref<SamplerState> sampler;
    ASSERT_EQ(device->create_sampler_state(&sampler_desc, sampler.put()), s_ok);
    RasterizerDesc raster_desc;
    Ref<RasterizerState> raster;
    ASSERT_EQ(device->create_rasterizer_state(&raster_desc, raster.put()), s_ok);

    DeviceContext& context = device->immediate();
    RenderTargetView* pair[] = {targets[0].get(), targets[1].get()};
    RenderTargetView* mixed[] = {targets[0].get(), targets[2].get()};
    // All null, as is `many` in effect with its zeroed viewports: the count alone has to be
    // refused, 9 targets against 8 and 17 viewports against 16.
    RenderTargetView* nine[9] = {};
    UnorderedAccessView* unordered_list[] = {unordered.get()};
    Viewport viewport{0, 0, 8, 8, 0, 1};
    Viewport too_deep{0, 0, 8, 8, 0, 1.5f};
    Viewport many[17] = {};
    Rect rect{0, 0, 8, 8};
    // The null second entry shows that a gap in the list is accepted and that it still counts
    // towards the range of slots.
    Buffer* constant_list[] = {constants.get(), nullptr};
    Buffer* vertex_list[] = {vertices.get()};
    Buffer* streamed_list[] = {streamed.get()};
    ShaderResourceView* view_list[] = {view.get()};
    SamplerState* sampler_list[] = {sampler.get()};

    // What fits is recorded and carried out without a word from either back end.
    context.om_set_render_targets(2, pair, depth.get());
    // Targets and unordered access views share the output slots: one target takes slot 0, so the
    // view may start at slot 1.
    context.om_set_render_targets_and_unordered_access_views(1, pair, depth.get(), 1, 1,
                                                             unordered_list, nullptr);
    context.om_set_blend_state(nullptr, nullptr, 0xFFFFFFFFu);
    context.om_set_depth_stencil_state(nullptr, 1);
    context.rs_set_state(raster.get());
    context.rs_set_viewports(1, &viewport);
    context.rs_set_scissor_rects(1, &rect);
    context.so_set_targets(1, streamed_list, nullptr);
    context.set_shader(ShaderStage::vertex, vertex.get());
    context.set_shader(ShaderStage::pixel, pixel.get());
    // Two buffers from slot 12 end at slot 13, the last one allowed. The refused call starts at 13
    // and would reach 14.
    context.set_constant_buffers(ShaderStage::pixel, 12, 2, constant_list);
    // Slot 127 is the last for shader resources, as 15 is for samplers and 7 for compute unordered
    // access views below. The refused calls use 128, 16 and 8.
    context.set_shader_resources(ShaderStage::pixel, 127, 1, view_list);
    context.set_samplers(ShaderStage::hull, 15, 1, sampler_list);
    context.cs_set_unordered_access_views(7, 1, unordered_list, nullptr);
    EXPECT_THAT(messages.take(), IsEmpty());
    // The refused cases need an empty command stream to start from, so the recorded calls are
    // flushed out here. A message raised by these two calls would fail the first refused case, as
    // nothing takes it before then.
    context.clear_state();
    context.flush();

    // Binding calls return nothing, so a refusal can be told only by its message and by the stream
    // staying empty.
    struct Refused {
        const char* message;
        std::function<void()> call;
    };
    const Refused refused[] = {
        {"not of the size", [&] { context.om_set_render_targets(2, mixed, nullptr); }},
        {"not of the targets' size",
         [&] {
             // The target is 4 by 4 and the depth view 8 by 8. The case before it has the mismatch
             // between two colour targets, with no depth view.
             RenderTargetView* small_target[] = {targets[2].get()};
             context.om_set_render_targets(1, small_target, depth.get());
         }},
        {"at most 8", [&] { context.om_set_render_targets(9, nine, nullptr); }},
        {"at most 8",
         [&] {
             // Two targets take slots 0 and 1, so a view starting at slot 1 collides with the
             // second. With one target the same start was accepted above.
             context.om_set_render_targets_and_unordered_access_views(2, pair, nullptr, 1, 1,
                                                                      unordered_list, nullptr);
         }},
        {"depths within 0 to 1", [&] { context.rs_set_viewports(1, &too_deep); }},
        {"at most 16 viewports", [&] { context.rs_set_viewports(17, many); }},
        {"made for stream output", [&] { context.so_set_targets(1, vertex_list, nullptr); }},
        {"of stage 4", [&] { context.set_shader(ShaderStage::pixel, vertex.get()); }},
        {"not made as a constant buffer",
         [&] { context.set_constant_buffers(ShaderStage::pixel, 0, 1, vertex_list); }},
        {"slots 13 to 15",
         [&] { context.set_constant_buffers(ShaderStage::vertex, 13, 2, constant_list); }},
        {"set_shader_resources",
         [&] { context.set_shader_resources(ShaderStage::pixel, 128, 1, view_list); }},
        {"set_samplers", [&] { context.set_samplers(ShaderStage::pixel, 16, 1, sampler_list); }},
        {"slots within 8",
         [&] { context.cs_set_unordered_access_views(8, 1, unordered_list, nullptr); }},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.message);
        r.call();
        // The check follows the call directly: a refused call must not leave even part of a
        // command behind.
        EXPECT_TRUE(context.stream().empty());
        EXPECT_THAT(messages.take(), ElementsAre(HasSubstr(r.message)));
    }
}

// Stands outside the fixture because it needs its own adapters and failures set on the double. It
// first tries shader stages against two feature levels, then lets the back end fail.
TEST(PipelineObjectFaults, FeatureLevelsAndBackEndFailuresLeaveNoObject) {
    test::D3D11Messages messages;
    test::RecordingD3D11 backend;
    // The order gives the adapter numbers used below: 0 is level 10_1 and 1 is level 9_3.
    backend.adapters = {{"10_1", feature_level::level_10_1}, {"9_3", feature_level::level_9_3}};
    Ref<Factory> factory;
    ASSERT_EQ(create_factory(factory.put()), s_ok);
    std::vector<uint32_t> hull = test::shader_blob("triangle_hs");
    std::vector<uint32_t> geometry = test::shader_blob("passthrough_gs");
    std::vector<uint32_t> compute = test::shader_blob("fill_cs");
    for (uint32_t adapter_number : {0u, 1u}) {
        Ref<Adapter> adapter;
        ASSERT_EQ(factory->enum_adapters(adapter_number, adapter.put()), s_ok);
        Ref<Device> device;
        // The platform wants the unknown driver type whenever an adapter is passed explicitly.
        ASSERT_EQ(create_device(adapter.get(), DriverType::unknown, nullptr, 0, nullptr, 0,
                                sdk_version, device.put(), nullptr, nullptr),
                  s_ok);
        Ref<HullShader> h;
        Ref<GeometryShader> g;
        Ref<ComputeShader> c;
        // Refused on both adapters, since hull shaders need level 11_0. Geometry and compute
        // creation pass on adapter 0 and fail on adapter 1.
        EXPECT_EQ(device->create_hull_shader(hull.data(), hull.size() * 4, nullptr, h.put()),
                  e_invalid_arg);
        bool old = adapter_number == 1;
        EXPECT_EQ(
            device->create_geometry_shader(geometry.data(), geometry.size() * 4, nullptr, g.put()),
            old ? e_invalid_arg : s_ok);
        EXPECT_EQ(
            device->create_compute_shader(compute.data(), compute.size() * 4, nullptr, c.put()),
            old ? e_invalid_arg : s_ok);
        EXPECT_EQ(bool(g), !old);
    }
    messages.take();

    // Adapter 0 is taken again because geometry shaders are allowed there, so a failure below can
    // come only from the back end. The same two calls were already asserted in the loop.
    Ref<Adapter> adapter;
    factory->enum_adapters(0, adapter.put());
    Ref<Device> device;
    create_device(adapter.get(), DriverType::unknown, nullptr, 0, nullptr, 0, sdk_version,
                  device.put(), nullptr, nullptr);
    // Set only after the loop, whose shader creations had to succeed. From here on the double
    // answers with out of memory, and the layer must pass that code on unchanged.
    backend.create_shader_result = e_out_of_memory;
    backend.create_pipeline_object_result = e_out_of_memory;
    Ref<GeometryShader> g;
    Ref<RasterizerState> r;
    EXPECT_EQ(
        device->create_geometry_shader(geometry.data(), geometry.size() * 4, nullptr, g.put()),
        e_out_of_memory);
    const RasterizerDesc raster_desc;
    EXPECT_EQ(device->create_rasterizer_state(&raster_desc, r.put()), e_out_of_memory);
    EXPECT_FALSE(g || r);
    // Class linkage is refused before any back end is asked.
    int linkage = 0;
    // Empties the record of earlier calls, so that the later take() shows just what the linkage
    // attempt caused. The double is still set to fail with out of memory, so getting e_invalid_arg
    // also shows that the layer refused first.
    backend.take();
    EXPECT_EQ(
        device->create_geometry_shader(geometry.data(), geometry.size() * 4, &linkage, g.put()),
        e_invalid_arg);
    EXPECT_THAT(backend.take(), IsEmpty());
    messages.take();
}

} // namespace
} // namespace korvalin::d3d11
