// Draws of the layer on Vulkan (lavapipe, validation layer on; any message fails), read back
// through staging copies: every blend factor the layer names, draws that alternate between
// targets while reading what the other target's draws wrote, more live resources than a driver
// keeps allocations for, and the versions of a dynamic buffer's memory that discards hand out,
// many a frame.
// Each runs twice: with descriptors pushed, as lavapipe offers, and with descriptor sets from
// pools, as adapters without push descriptors bind them.
#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/vulkan/vulkan_backend.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/test_shaders.h"
#include "tests/support/window_layer_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace korvalin::d3d11 {
namespace {

struct Vertex {
    float x, y, z, u, v;
};

using Colour = std::array<float, 4>;

// A device with a textured full-target quad ready to draw: the test shaders, an identity
// transform, no culling, and a 4 x 4 RGBA8 target for each colour a test asks for. The parameter
// says whether the device pushes descriptors.
class VulkanDraws : public testing::TestWithParam<bool> {
protected:
    static constexpr uint32_t size = 4;

    void SetUp() override {
        const char* setting = std::getenv("KORVALIN_VULKAN_PUSH_DESCRIPTORS");
        std::string before = setting ? setting : "";
        setenv("KORVALIN_VULKAN_PUSH_DESCRIPTORS", GetParam() ? "1" : "0", 1);
        HResult made = create_device(nullptr, DriverType::hardware, nullptr,
                                     create_device_flag::debug, nullptr, 0, sdk_version,
                                     device.put(), nullptr, context.put());
        if (setting)
            setenv("KORVALIN_VULKAN_PUSH_DESCRIPTORS", before.c_str(), 1);
        else
            unsetenv("KORVALIN_VULKAN_PUSH_DESCRIPTORS");
        ASSERT_EQ(made, s_ok);
        EXPECT_EQ(static_cast<vulkan::Device&>(device->backend()).push_descriptors != nullptr,
                  GetParam());
        std::vector<uint32_t> vs = test::shader_blob("position_uv_vs");
        std::vector<uint32_t> ps = test::shader_blob("textured_ps");
        ASSERT_EQ(device->create_vertex_shader(vs.data(), vs.size() * 4, nullptr, vertex.put()),
                  s_ok);
        ASSERT_EQ(device->create_pixel_shader(ps.data(), ps.size() * 4, nullptr, pixel.put()),
                  s_ok);
        const InputElementDesc elements[] = {
            {"POSITION", 0, Format::r32g32b32_float, 0, 0},
            {"TEXCOORD", 0, Format::r32g32_float, 0, 12},
        };
        ASSERT_EQ(device->create_input_layout(elements, 2, vs.data(), vs.size() * 4, layout.put()),
                  s_ok);
        const Vertex quad[6] = {{-1, -1, 0.5f, 0, 1}, {1, -1, 0.5f, 1, 1}, {1, 1, 0.5f, 1, 0},
                                {-1, -1, 0.5f, 0, 1}, {1, 1, 0.5f, 1, 0},  {-1, 1, 0.5f, 0, 0}};
        quad_ = buffer(bind::vertex_buffer, quad, sizeof quad);
        const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        constants_ = buffer(bind::constant_buffer, identity, sizeof identity);
        RasterizerDesc raster;
        raster.CullMode = cull_mode::none;
        ASSERT_EQ(device->create_rasterizer_state(&raster, rasterizer_.put()), s_ok);
        SamplerDesc point;
        point.Filter = filter::min_mag_mip_point;
        ASSERT_EQ(device->create_sampler_state(&point, sampler_.put()), s_ok);
    }
    void TearDown() override {
        context->clear_state();
        context->flush();
        EXPECT_THAT(messages.take(), testing::IsEmpty());
    }

    // A dynamic buffer the CPU writes, of bytes bytes.
    Ref<Buffer> dynamic_buffer(uint32_t bind, uint32_t bytes) {
        BufferDesc desc;
        desc.ByteWidth = bytes;
        desc.Usage = Usage::dynamic;
        desc.BindFlags = bind;
        desc.CPUAccessFlags = cpu_access::write;
        Ref<Buffer> made;
        EXPECT_EQ(device->create_buffer(&desc, nullptr, made.put()), s_ok);
        return made;
    }

    Ref<Buffer> buffer(uint32_t bind, const void* bytes, uint32_t count) {
        BufferDesc desc;
        desc.ByteWidth = count;
        desc.BindFlags = bind;
        SubresourceData initial{bytes, 0, 0};
        Ref<Buffer> made;
        EXPECT_EQ(device->create_buffer(&desc, &initial, made.put()), s_ok);
        return made;
    }

    // A size x size target that may also be read by shaders, and its two views.
    struct Target {
        Ref<Texture2D> texture;
        Ref<RenderTargetView> draw;
        Ref<ShaderResourceView> read;
    };
    Target target() {
        Texture2DDesc desc;
        desc.Width = desc.Height = size;
        desc.Format = Format::r8g8b8a8_unorm;
        desc.BindFlags = bind::render_target | bind::shader_resource;
        Target made;
        EXPECT_EQ(device->create_texture_2d(&desc, nullptr, made.texture.put()), s_ok);
        EXPECT_EQ(device->create_render_target_view(made.texture.get(), nullptr, made.draw.put()),
                  s_ok);
        EXPECT_EQ(device->create_shader_resource_view(made.texture.get(), nullptr, made.read.put()),
                  s_ok);
        return made;
    }
    // A 1 x 1 texture of the colour, read by the quad.
    Ref<ShaderResourceView> colour(const uint8_t rgba[4]) {
        Texture2DDesc desc;
        desc.Width = desc.Height = 1;
        desc.Format = Format::r8g8b8a8_unorm;
        desc.BindFlags = bind::shader_resource;
        SubresourceData initial{rgba, 4, 4};
        Ref<Texture2D> texture;
        EXPECT_EQ(device->create_texture_2d(&desc, &initial, texture.put()), s_ok);
        Ref<ShaderResourceView> view;
        EXPECT_EQ(device->create_shader_resource_view(texture.get(), nullptr, view.put()), s_ok);
        return view;
    }

    // A blend state that adds the source to the target.
    Ref<BlendState> adding() {
        BlendDesc desc;
        desc.RenderTarget[0].BlendEnable = 1;
        desc.RenderTarget[0].SrcBlend = blend::one;
        desc.RenderTarget[0].DestBlend = blend::one;
        Ref<BlendState> made;
        EXPECT_EQ(device->create_blend_state(&desc, made.put()), s_ok);
        return made;
    }

    // The quad over the whole of into, reading from, blended by the state (null: none), on the
    // context given (null: the immediate one), transformed by the constants (null: identity),
    // from the vertices given (null: the quad's own).
    void draw_quad(RenderTargetView* into, ShaderResourceView* from, BlendState* blend,
                   const float factor[4] = nullptr, DeviceContext* on = nullptr,
                   Buffer* constants = nullptr, Buffer* vertices = nullptr) {
        DeviceContext* context = on ? on : this->context.get();
        ShaderResourceView* none = nullptr;
        context->set_shader_resources(ShaderStage::pixel, 0, 1, &none);
        context->om_set_render_targets(1, &into, nullptr);
        Viewport whole{0, 0, float(size), float(size), 0, 1};
        context->rs_set_viewports(1, &whole);
        context->rs_set_state(rasterizer_.get());
        context->om_set_blend_state(blend, factor, 0xFFFFFFFFu);
        context->set_shader(ShaderStage::vertex, vertex.get());
        context->set_shader(ShaderStage::pixel, pixel.get());
        if (!constants)
            constants = constants_.get();
        context->set_constant_buffers(ShaderStage::vertex, 0, 1, &constants);
        context->set_shader_resources(ShaderStage::pixel, 0, 1, &from);
        SamplerState* sampler = sampler_.get();
        context->set_samplers(ShaderStage::pixel, 0, 1, &sampler);
        Buffer* quad = vertices ? vertices : quad_.get();
        uint32_t stride = sizeof(Vertex), offset = 0;
        context->ia_set_vertex_buffers(0, 1, &quad, &stride, &offset);
        context->ia_set_input_layout(layout.get());
        context->ia_set_primitive_topology(primitive_topology::triangle_list);
        context->draw(6, 0);
    }

    // The pixel shader reads element 1 of a float4 buffer, through a view of the buffer's
    // elements [first, first + count).
    Ref<ShaderResourceView> read_typed_elements(Buffer* buffer, uint32_t first, uint32_t count) {
        std::vector<uint32_t> ps = test::shader_blob("typed_buffer_ps");
        EXPECT_EQ(device->create_pixel_shader(ps.data(), ps.size() * 4, nullptr, pixel.put()),
                  s_ok);
        ShaderResourceViewDesc desc;
        desc.Format = Format::r32g32b32a32_float;
        desc.ViewDimension = SrvDimension::buffer;
        desc.FirstElement = first;
        desc.NumElements = count;
        Ref<ShaderResourceView> view;
        EXPECT_EQ(device->create_shader_resource_view(buffer, &desc, view.put()), s_ok);
        return view;
    }

    // The target's first pixel, every pixel being checked to be the same.
    Colour read(const Target& from) {
        test::RgbaImage image = test::read_back(*device, *from.texture);
        EXPECT_EQ(image.pixels.size(), size * size * 4);
        if (image.pixels.size() != size * size * 4)
            return {};
        for (uint32_t at = 4; at < image.pixels.size(); at += 4)
            EXPECT_TRUE(std::equal(image.pixels.begin(), image.pixels.begin() + 4,
                                   image.pixels.begin() + at))
                << "pixel " << at / 4;
        return {image.pixels[0] / 255.0f, image.pixels[1] / 255.0f, image.pixels[2] / 255.0f,
                image.pixels[3] / 255.0f};
    }

    test::D3D11Messages messages;
    Ref<Device> device;
    Ref<DeviceContext> context;
    Ref<VertexShader> vertex;
    Ref<PixelShader> pixel;
    Ref<InputLayout> layout;

private:
    Ref<Buffer> quad_, constants_;
    Ref<RasterizerState> rasterizer_;
    Ref<SamplerState> sampler_;
};

MATCHER_P(NearColour, expected, "") {
    for (int c = 0; c < 4; ++c)
        if (std::abs(arg[c] - expected[c]) > 2.5f / 255.0f)
            return false;
    return true;
}

// Each factor weighs the source as the colour's source factor and the target as its destination
// factor (the other one zero, alpha kept as the source's), so that a factor mapped to another
// shows in the pixel. Second-source factors need a shader with a second output: made only.
TEST_P(VulkanDraws, EveryBlendFactorWeighsItsOperand) {
    const uint8_t source_bytes[4] = {204, 102, 51, 153};
    const uint8_t target_bytes[4] = {51, 153, 255, 128};
    const Colour s{0.8f, 0.4f, 0.2f, 0.6f};
    const Colour d{51 / 255.0f, 0.6f, 1.0f, 128 / 255.0f};
    const float constant[4] = {0.5f, 0.25f, 0.75f, 1.0f};
    struct Case {
        uint32_t factor;
        Colour weight; // of the colour channels
    };
    auto all = [](float w) { return Colour{w, w, w, 0}; };
    const Case cases[] = {
        {blend::zero, all(0)},
        {blend::one, all(1)},
        {blend::src_color, {s[0], s[1], s[2]}},
        {blend::inv_src_color, {1 - s[0], 1 - s[1], 1 - s[2]}},
        {blend::src_alpha, all(s[3])},
        {blend::inv_src_alpha, all(1 - s[3])},
        {blend::dest_alpha, all(d[3])},
        {blend::inv_dest_alpha, all(1 - d[3])},
        {blend::dest_color, {d[0], d[1], d[2]}},
        {blend::inv_dest_color, {1 - d[0], 1 - d[1], 1 - d[2]}},
        {blend::src_alpha_sat, all(std::min(s[3], 1 - d[3]))},
        {blend::blend_factor, {constant[0], constant[1], constant[2]}},
        {blend::inv_blend_factor, {1 - constant[0], 1 - constant[1], 1 - constant[2]}},
    };
    Ref<ShaderResourceView> source = colour(source_bytes);
    Target drawn = target();
    const float target_colour[4] = {target_bytes[0] / 255.0f, target_bytes[1] / 255.0f,
                                    target_bytes[2] / 255.0f, target_bytes[3] / 255.0f};
    for (const Case& c : cases) {
        for (bool as_source : {true, false}) {
            SCOPED_TRACE(testing::Message() << "factor " << c.factor << " as the "
                                            << (as_source ? "source's" : "destination's"));
            BlendDesc desc;
            RenderTargetBlendDesc& blending = desc.RenderTarget[0];
            blending.BlendEnable = 1;
            blending.SrcBlend = as_source ? c.factor : blend::zero;
            blending.DestBlend = as_source ? blend::zero : c.factor;
            Ref<BlendState> state;
            ASSERT_EQ(device->create_blend_state(&desc, state.put()), s_ok);
            context->clear_render_target_view(drawn.draw.get(), target_colour);
            draw_quad(drawn.draw.get(), source.get(), state.get(), constant);
            const Colour& operand = as_source ? s : d;
            EXPECT_THAT(read(drawn),
                        NearColour(Colour{operand[0] * c.weight[0], operand[1] * c.weight[1],
                                          operand[2] * c.weight[2], s[3]}));
        }
    }
    for (uint32_t factor :
         {blend::src1_color, blend::inv_src1_color, blend::src1_alpha, blend::inv_src1_alpha}) {
        SCOPED_TRACE(factor);
        BlendDesc desc;
        desc.RenderTarget[0].BlendEnable = 1;
        desc.RenderTarget[0].SrcBlend = factor;
        desc.RenderTarget[0].DestBlend = factor;
        Ref<BlendState> state;
        EXPECT_EQ(device->create_blend_state(&desc, state.put()), s_ok);
    }
}

// Two targets drawn in turn, each draw reading what the other's last draw left, with clears
// before and between them: a draw that reads a target before the draws into it are done, or a
// clear folded into the wrong rendering, shows in the sums.
TEST_P(VulkanDraws, DrawsAlternatingBetweenTargetsSeeEachOthersWork) {
    const uint8_t green_bytes[4] = {0, 64, 0, 255};
    const uint8_t red_bytes[4] = {64, 0, 0, 255};
    Ref<ShaderResourceView> green = colour(green_bytes);
    Ref<ShaderResourceView> red = colour(red_bytes);
    Ref<BlendState> add = adding();
    ASSERT_TRUE(add);

    Target a = target(), b = target();
    const float blue[4] = {0, 0, 0.25f, 1};
    const float black[4] = {0, 0, 0, 1};
    context->clear_render_target_view(a.draw.get(), blue);
    context->clear_render_target_view(b.draw.get(), black);
    draw_quad(a.draw.get(), green.get(), add.get());  // a: blue + green
    draw_quad(b.draw.get(), a.read.get(), nullptr);   // b: a
    draw_quad(a.draw.get(), red.get(), add.get());    // a: blue + green + red
    draw_quad(b.draw.get(), a.read.get(), add.get()); // b: a before + a now
    draw_quad(b.draw.get(), red.get(), add.get());    // b: + red
    context->clear_render_target_view(a.draw.get(), black);
    draw_quad(a.draw.get(), b.read.get(), add.get()); // a: black + b
    draw_quad(a.draw.get(), red.get(), add.get());    // a: + red

    const float q = 64 / 255.0f;
    EXPECT_THAT(read(b), NearColour(Colour{2 * q, 2 * q, 0.5f, 1}));
    EXPECT_THAT(read(a), NearColour(Colour{3 * q, 2 * q, 0.5f, 1}));
}

// A draw without a pixel shader writes depth only, as shadow casters draw: the colour target it
// is drawn with keeps what it held (the driver's outputs for it would be undefined).
TEST_P(VulkanDraws, DrawsWithoutAPixelShaderLeaveTheColourTarget) {
    Target a = target();
    const float blue[4] = {0, 0, 1, 1};
    context->clear_render_target_view(a.draw.get(), blue);
    pixel.reset();
    draw_quad(a.draw.get(), nullptr, nullptr);
    EXPECT_THAT(read(a), NearColour(Colour{0, 0, 1, 1}));
}

// A deferred context's list is carried out into commands on the thread that finishes it and
// draws what the immediate context would, played once or twice in one submission. A list that
// reads a dynamic buffer whose memory another context chose cannot know that memory: it is left
// to the immediate context, and draws the same.
TEST_P(VulkanDraws, ListsTranslatedWhereTheyFinishDrawAsTheImmediateContextDoes) {
    const uint8_t red_bytes[4] = {64, 0, 0, 255};
    Ref<ShaderResourceView> red = colour(red_bytes);
    Ref<BlendState> add = adding();
    ASSERT_TRUE(add);
    BufferDesc desc;
    desc.ByteWidth = 64;
    desc.Usage = Usage::dynamic;
    desc.BindFlags = bind::constant_buffer;
    desc.CPUAccessFlags = cpu_access::write;
    Ref<Buffer> dynamic;
    ASSERT_EQ(device->create_buffer(&desc, nullptr, dynamic.put()), s_ok);
    auto write_identity = [&](DeviceContext& on) {
        const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        MappedSubresource mapped;
        ASSERT_EQ(on.map(dynamic.get(), 0, Map::write_discard, 0, &mapped), s_ok);
        std::memcpy(mapped.pData, identity, sizeof identity);
        on.unmap(dynamic.get(), 0);
    };

    Target a = target(), b = target();
    Ref<DeviceContext> deferred;
    ASSERT_EQ(device->create_deferred_context(0, deferred.put()), s_ok);
    write_identity(*deferred);
    draw_quad(a.draw.get(), red.get(), add.get(), nullptr, deferred.get(), dynamic.get());
    Ref<CommandList> own;
    ASSERT_EQ(deferred->finish_command_list(false, own.put()), s_ok);
    EXPECT_NE(own->backend(), nullptr);
    write_identity(*context);
    draw_quad(b.draw.get(), red.get(), add.get(), nullptr, deferred.get(), dynamic.get());
    Ref<CommandList> borrowed;
    ASSERT_EQ(deferred->finish_command_list(false, borrowed.put()), s_ok);
    EXPECT_EQ(borrowed->backend(), nullptr);

    const float black[4] = {0, 0, 0, 1};
    context->clear_render_target_view(a.draw.get(), black);
    context->clear_render_target_view(b.draw.get(), black);
    context->execute_command_list(own.get(), false);
    context->execute_command_list(own.get(), false);
    context->execute_command_list(borrowed.get(), false);
    const float q = 64 / 255.0f;
    EXPECT_THAT(read(a), NearColour(Colour{2 * q, 0, 0, 1}));
    EXPECT_THAT(read(b), NearColour(Colour{q, 0, 0, 1}));
}

// Drivers may keep only 4096 memory allocations alive (the validation layer reports more): a
// level's resources share large blocks. Each resource keeps its own bytes while its neighbours
// in a block come and go.
TEST_P(VulkanDraws, MoreResourcesThanAllocationsKeepTheirOwnBytes) {
    constexpr uint32_t count = 5000;
    auto bytes_of = [](uint32_t i, uint32_t salt) {
        return std::array<uint8_t, 4>{uint8_t(i), uint8_t(i >> 8), uint8_t(salt), 255};
    };
    std::vector<Ref<ShaderResourceView>> textures(count);
    std::vector<Ref<Buffer>> buffers(count);
    auto make = [&](uint32_t i, uint32_t salt) {
        std::array<uint8_t, 4> texel = bytes_of(i, salt);
        textures[i] = colour(texel.data());
        uint32_t words[4] = {i, salt, ~i, 0x600d};
        buffers[i] = buffer(bind::vertex_buffer, words, sizeof words);
        return textures[i] && buffers[i];
    };
    for (uint32_t i = 0; i < count; ++i)
        ASSERT_TRUE(make(i, 1)) << i;
    // Every other one made again, into the holes the others left.
    for (uint32_t i = 0; i < count; i += 2) {
        textures[i].reset();
        buffers[i].reset();
    }
    context->flush();
    for (uint32_t i = 0; i < count; i += 2)
        ASSERT_TRUE(make(i, 2)) << i;

    Target drawn = target();
    BufferDesc staging_desc;
    staging_desc.ByteWidth = 16;
    staging_desc.Usage = Usage::staging;
    staging_desc.CPUAccessFlags = cpu_access::read;
    Ref<Buffer> staging;
    ASSERT_EQ(device->create_buffer(&staging_desc, nullptr, staging.put()), s_ok);
    for (uint32_t i : {0u, 1u, 2u, 2047u, 2048u, 4095u, 4096u, 4998u, 4999u}) {
        SCOPED_TRACE(i);
        uint32_t salt = i % 2 ? 1 : 2;
        draw_quad(drawn.draw.get(), textures[i].get(), nullptr);
        std::array<uint8_t, 4> texel = bytes_of(i, salt);
        EXPECT_THAT(read(drawn), NearColour(Colour{texel[0] / 255.0f, texel[1] / 255.0f,
                                                   texel[2] / 255.0f, 1.0f}));
        context->copy_resource(staging.get(), buffers[i].get());
        MappedSubresource mapped;
        ASSERT_EQ(context->map(staging.get(), 0, Map::read, 0, &mapped), s_ok);
        uint32_t words[4];
        std::memcpy(words, mapped.pData, sizeof words);
        context->unmap(staging.get(), 0);
        EXPECT_THAT(words, testing::ElementsAre(i, salt, ~i, 0x600du));
    }
}

// A version of a dynamic buffer's memory that translated commands stop reading may still be read
// by them until they are submitted: a discard on another thread must not hand it out before
// that, and may once the GPU is past them. The immediate context's translation is driven here
// step by step to stop between the two.
TEST_P(VulkanDraws, ReplacedDynamicVersionsWaitForTheSubmissionOfTheirReaders) {
    BufferDesc desc;
    desc.ByteWidth = 64;
    desc.Usage = Usage::dynamic;
    desc.BindFlags = bind::constant_buffer;
    desc.CPUAccessFlags = cpu_access::write;
    Ref<Buffer> dynamic;
    ASSERT_EQ(device->create_buffer(&desc, nullptr, dynamic.put()), s_ok);
    auto& backend = static_cast<vulkan::Device&>(device->backend());
    auto& memory = *static_cast<vulkan::Resource*>(dynamic->backend());
    vulkan::DynamicVersion* replaced = memory.current.load();
    auto discard = [&] {
        void* version = nullptr;
        void* data = nullptr;
        EXPECT_EQ(backend.map_dynamic(&memory, Map::write_discard, version, data, nullptr), s_ok);
        return static_cast<vulkan::DynamicVersion*>(version);
    };

    CommandStream stream;
    auto& use = stream.append<UseDynamicVersionRecord>(Command::use_dynamic_version);
    use.buffer = dynamic.get();
    use.version = discard();
    vulkan::Recorder recorder(backend, 0);
    VkCommandBuffer commands = backend.begin_commands();
    recorder.begin(commands);
    ASSERT_TRUE(recorder.record(stream.first()));
    ASSERT_NE(memory.current.load(), replaced);
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(discard(), replaced) << "discard " << i << " before the submission";

    ASSERT_TRUE(backend.wait(backend.submit_recorded(recorder, commands)));
    bool handed_out = false;
    for (int i = 0; i < 8 && !handed_out; ++i)
        handed_out = discard() == replaced;
    EXPECT_TRUE(handed_out);
}

// Many discards of small dynamic buffers in one frame: each draw reads the memory its own discard
// wrote, though the versions share buffers at offsets. Every third draw puts the quad over the
// target, the others move it off (through the constants, or through the vertices), and each adds
// its colour: the count of draws that landed shows in the pixel.
TEST_P(VulkanDraws, DiscardsInOneFrameEachKeepTheirOwnMemory) {
    auto write = [&](Buffer* buffer, const void* bytes, size_t count) {
        MappedSubresource mapped;
        ASSERT_EQ(context->map(buffer, 0, Map::write_discard, 0, &mapped), s_ok);
        std::memcpy(mapped.pData, bytes, count);
        context->unmap(buffer, 0);
    };
    Ref<Buffer> constants = dynamic_buffer(bind::constant_buffer, 64);
    Ref<Buffer> vertices = dynamic_buffer(bind::vertex_buffer, 6 * sizeof(Vertex));
    const uint8_t step_bytes[4] = {20, 0, 0, 255};
    Ref<ShaderResourceView> step = colour(step_bytes);
    Ref<BlendState> add = adding();
    Target by_constants = target(), by_vertices = target();
    const float black[4] = {0, 0, 0, 1};
    context->clear_render_target_view(by_constants.draw.get(), black);
    context->clear_render_target_view(by_vertices.draw.get(), black);
    constexpr int draws = 24;
    for (int i = 0; i < draws; ++i) {
        float off = i % 3 == 0 ? 0.0f : 10.0f;
        const float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, off, 0, 0, 1};
        write(constants.get(), matrix, sizeof matrix);
        draw_quad(by_constants.draw.get(), step.get(), add.get(), nullptr, nullptr,
                  constants.get());
        const Vertex quad[6] = {{-1 + off, -1, 0.5f, 0, 1}, {1 + off, -1, 0.5f, 1, 1},
                                {1 + off, 1, 0.5f, 1, 0},   {-1 + off, -1, 0.5f, 0, 1},
                                {1 + off, 1, 0.5f, 1, 0},   {-1 + off, 1, 0.5f, 0, 0}};
        write(vertices.get(), quad, sizeof quad);
        draw_quad(by_vertices.draw.get(), step.get(), add.get(), nullptr, nullptr, nullptr,
                  vertices.get());
    }
    context->flush();
    for (Buffer* buffer : {constants.get(), vertices.get()})
        EXPECT_NE(static_cast<vulkan::Resource*>(buffer->backend())->offset, 0u)
            << "the last version shares its buffer";
    const Colour landed{draws / 3 * 20 / 255.0f, 0, 0, 1};
    EXPECT_THAT(read(by_constants), NearColour(landed));
    EXPECT_THAT(read(by_vertices), NearColour(landed));
}

// Deferred contexts on several threads at once each discard the same small buffer many times
// (each into its context's own memory): every draw reads its own constants
// when the lists play, so each target counts the draws of its list that landed.
TEST_P(VulkanDraws, ListsRecordedAtOnceDiscardingOneBufferEachKeepTheirOwnMemory) {
    BufferDesc desc;
    desc.ByteWidth = 64;
    desc.Usage = Usage::dynamic;
    desc.BindFlags = bind::constant_buffer;
    desc.CPUAccessFlags = cpu_access::write;
    Ref<Buffer> constants;
    ASSERT_EQ(device->create_buffer(&desc, nullptr, constants.put()), s_ok);
    const uint8_t step_bytes[4] = {8, 0, 0, 255};
    Ref<ShaderResourceView> step = colour(step_bytes);
    Ref<BlendState> add = adding();
    constexpr int threads = 4, draws = 60;
    std::vector<Target> targets;
    std::vector<Ref<DeviceContext>> deferred(threads);
    std::vector<Ref<CommandList>> lists(threads);
    for (int t = 0; t < threads; ++t) {
        targets.push_back(target());
        ASSERT_EQ(device->create_deferred_context(0, deferred[t].put()), s_ok);
    }
    std::vector<std::thread> recording;
    for (int t = 0; t < threads; ++t)
        recording.emplace_back([&, t] {
            DeviceContext& on = *deferred[t];
            // List t lands t + 1 draws in every 12, the others move off the target.
            for (int i = 0; i < draws; ++i) {
                float off = i % 12 <= t ? 0.0f : 10.0f;
                const float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, off, 0, 0, 1};
                MappedSubresource mapped;
                if (on.map(constants.get(), 0, Map::write_discard, 0, &mapped) != s_ok)
                    return;
                std::memcpy(mapped.pData, matrix, sizeof matrix);
                on.unmap(constants.get(), 0);
                draw_quad(targets[t].draw.get(), step.get(), add.get(), nullptr, &on,
                          constants.get());
            }
            on.finish_command_list(false, lists[t].put());
        });
    for (std::thread& thread : recording)
        thread.join();
    const float black[4] = {0, 0, 0, 1};
    for (int t = 0; t < threads; ++t) {
        ASSERT_TRUE(lists[t]);
        EXPECT_NE(lists[t]->backend(), nullptr) << t;
        context->clear_render_target_view(targets[t].draw.get(), black);
    }
    for (int t = 0; t < threads; ++t)
        context->execute_command_list(lists[t].get(), false);
    for (int t = 0; t < threads; ++t)
        EXPECT_THAT(read(targets[t]), NearColour(Colour{draws / 12 * (t + 1) * 8 / 255.0f, 0, 0, 1}))
            << t;
}

// A deferred context's discards write memory of its own, which the next lists of the context
// write again. What a played list left in a buffer stays there for the immediate context, and a
// list the immediate context carries out record by record (it reads a buffer the immediate
// context discarded) still reads what its own discards wrote, though a later list of the same
// context has written that memory since.
TEST_P(VulkanDraws, ListsOwnDiscardMemoryOutlivesNothingThatReadsIt) {
    Ref<Buffer> constants = dynamic_buffer(bind::constant_buffer, 64),
                borrowed = dynamic_buffer(bind::constant_buffer, 64);
    auto write = [&](DeviceContext& on, Buffer* buffer, float off) {
        const float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, off, 0, 0, 1};
        MappedSubresource mapped;
        ASSERT_EQ(on.map(buffer, 0, Map::write_discard, 0, &mapped), s_ok);
        std::memcpy(mapped.pData, matrix, sizeof matrix);
        on.unmap(buffer, 0);
    };
    const uint8_t red_bytes[4] = {64, 0, 0, 255};
    Ref<ShaderResourceView> red = colour(red_bytes);
    const float black[4] = {0, 0, 0, 1};
    const Colour landed{64 / 255.0f, 0, 0, 1};
    Ref<DeviceContext> deferred;
    ASSERT_EQ(device->create_deferred_context(0, deferred.put()), s_ok);
    // A later list of the context writes its memory again (the quad moved off the target); it
    // is never played, so the buffer's own data stays.
    auto record_over = [&] {
        Target elsewhere = target();
        write(*deferred, constants.get(), 10.0f);
        draw_quad(elsewhere.draw.get(), red.get(), nullptr, nullptr, deferred.get(),
                  constants.get());
        Ref<CommandList> over;
        EXPECT_EQ(deferred->finish_command_list(false, over.put()), s_ok);
    };

    Target played = target(), kept = target();
    write(*deferred, constants.get(), 0.0f);
    draw_quad(played.draw.get(), red.get(), nullptr, nullptr, deferred.get(), constants.get());
    Ref<CommandList> list;
    ASSERT_EQ(deferred->finish_command_list(false, list.put()), s_ok);
    ASSERT_NE(list->backend(), nullptr);
    context->clear_render_target_view(played.draw.get(), black);
    context->execute_command_list(list.get(), false);
    EXPECT_THAT(read(played), NearColour(landed));
    list.reset();
    record_over();
    context->clear_render_target_view(kept.draw.get(), black);
    draw_quad(kept.draw.get(), red.get(), nullptr, nullptr, nullptr, constants.get());
    EXPECT_THAT(read(kept), NearColour(landed)) << "the buffer kept what the played list wrote";

    Target refused = target();
    write(*context, borrowed.get(), 0.0f);
    write(*deferred, constants.get(), 0.0f);
    Buffer* unknown = borrowed.get();
    deferred->set_constant_buffers(ShaderStage::pixel, 1, 1, &unknown);
    draw_quad(refused.draw.get(), red.get(), nullptr, nullptr, deferred.get(), constants.get());
    ASSERT_EQ(deferred->finish_command_list(false, list.put()), s_ok);
    ASSERT_EQ(list->backend(), nullptr);
    record_over();
    context->clear_render_target_view(refused.draw.get(), black);
    context->execute_command_list(list.get(), false);
    EXPECT_THAT(read(refused), NearColour(landed)) << "the list read its own discard";
}

// A typed buffer read by a pixel shader as float4 elements, bound through a buffer view. A dynamic
// buffer's discard hands out another version, which needs a view of its own: the first target
// keeps what the first version held, the second shows the rewrite.
TEST_P(VulkanDraws, PixelShadersReadTypedBuffersThroughEveryVersion) {
    BufferDesc desc;
    desc.ByteWidth = 2 * 16;
    desc.Usage = Usage::dynamic;
    desc.BindFlags = bind::shader_resource;
    desc.CPUAccessFlags = cpu_access::write;
    Ref<Buffer> values;
    ASSERT_EQ(device->create_buffer(&desc, nullptr, values.put()), s_ok);
    Ref<ShaderResourceView> view = read_typed_elements(values.get(), 0, 2);
    auto write = [&](const float (&second)[4]) {
        MappedSubresource mapped;
        ASSERT_EQ(context->map(values.get(), 0, Map::write_discard, 0, &mapped), s_ok);
        const float first[4] = {1, 1, 1, 1};
        std::memcpy(mapped.pData, first, 16);
        std::memcpy(static_cast<uint8_t*>(mapped.pData) + 16, second, 16);
        context->unmap(values.get(), 0);
    };

    Target before = target(), after = target();
    write({0.25f, 0.5f, 0.75f, 1.0f});
    draw_quad(before.draw.get(), view.get(), nullptr);
    write({1.0f, 0.0f, 0.5f, 0.25f});
    draw_quad(after.draw.get(), view.get(), nullptr);
    EXPECT_THAT(read(before), NearColour(Colour{0.25f, 0.5f, 0.75f, 1.0f}));
    EXPECT_THAT(read(after), NearColour(Colour{1.0f, 0.0f, 0.5f, 0.25f}));
}

// A view that starts past the buffer's first element: the shader's element 1 is the buffer's 2.
TEST_P(VulkanDraws, TypedBufferViewsStartAtTheirFirstElement) {
    const float elements[3][4] = {{1, 1, 1, 1}, {1, 1, 1, 1}, {0.25f, 0.5f, 0.75f, 1.0f}};
    BufferDesc desc;
    desc.ByteWidth = sizeof elements;
    desc.BindFlags = bind::shader_resource;
    SubresourceData initial{elements, 0, 0};
    Ref<Buffer> values;
    ASSERT_EQ(device->create_buffer(&desc, &initial, values.put()), s_ok);
    Ref<ShaderResourceView> view = read_typed_elements(values.get(), 1, 2);
    Target drawn = target();
    draw_quad(drawn.draw.get(), view.get(), nullptr);
    EXPECT_THAT(read(drawn), NearColour(Colour{0.25f, 0.5f, 0.75f, 1.0f}));
}

INSTANTIATE_TEST_SUITE_P(Descriptors, VulkanDraws, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Pushed" : "Pooled";
                         });

} // namespace
} // namespace korvalin::d3d11
