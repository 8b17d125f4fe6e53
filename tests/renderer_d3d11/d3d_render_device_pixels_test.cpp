// The render device drawing real pixels: Mesa's software rasteriser under the validation layer,
// any message of which fails the test.
#include "foundation/memory/memory_globals.h"
#include "renderer/d3d11/d3d_output_merger_state.h"
#include "renderer/d3d11/d3d_render_context_executor.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/d3d11/d3d_resource_manager.h"
#include "renderer/d3d11/render_device_settings.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/resources/texture_resource.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/data_fixture.h"
#include "tests/support/shown_render_window.h"
#include "tests/support/temp_directory.h"
#include "tools/data_writer/texture_writer.h"

#include <stb_image_write.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace korvalin {
namespace {

// Each test gets a device made with debug on and one 16x12 swap chain at index 0. Members are
// destroyed in reverse order, so the device goes first, then the window, and the message collector
// outlives both.
class D3DDevicePixels : public testing::Test {
protected:
    void SetUp() override {
        RenderDeviceSettings settings;
        settings.debug = true;
        ASSERT_TRUE(device.initialize(&settings));
        ASSERT_EQ(device.create_swap_chain(&window, false), 0u);
    }
    // The swap chain is destroyed before the messages are taken, so a complaint about its
    // destruction fails the test too.
    void TearDown() override {
        device.destroy_swap_chain(0);
        EXPECT_THAT(messages.take(), testing::IsEmpty());
    }

    // The pixels of a render target, read as the read-texture command does or not.
    std::vector<u8> read(RenderResource* target, bool swap_red_blue) {
        // Stays null when the target has nothing to read, and the caller then gets an empty
        // vector.
        void* pixels = nullptr;
        device.read_texture(target, &default_allocator(), &pixels, swap_red_blue);
        if (!pixels)
            return {};
        const auto& desc = *static_cast<const RenderTarget*>(target);
        // Four bytes a pixel with no padding between rows: the 16x12 back buffer gives 768 bytes.
        std::vector<u8> bytes(static_cast<u8*>(pixels),
                              static_cast<u8*>(pixels) + desc.width * desc.height * 4);
        // read_texture took the block from the default allocator, so it goes back there, once its
        // bytes have been copied out.
        default_allocator().deallocate(pixels);
        return bytes;
    }

    // Puts one allocate or release through a context of its own and dispatches it at once, so the
    // step has been handed to the device before the next line of the test.
    void run(void (RenderResourceContext::*step)(RenderResource*), RenderResource* resource) {
        RenderResourceContext* context = device.new_resource_context();
        (context->*step)(resource);
        device.dispatch_resource_contexts(1, &context);
        device.release_resource_context(context);
    }

    test::D3D11Messages messages;
    test::ShownRenderWindow window{16, 12};
    D3DRenderDevice device{nullptr};
};

TEST_F(D3DDevicePixels, ABackBufferMarkedForClearingReadsBackInItsClearColour) {
    auto* back_buffer =
        static_cast<RenderTarget*>(device.resolve_resource(device.back_buffer_alias(), 0));
    ASSERT_NE(back_buffer, nullptr);
    EXPECT_EQ(read(back_buffer, true), std::vector<u8>(16 * 12 * 4, 0)); // made black

    // The hint is what makes clear_render_targets pick this target; the colour has to be in place
    // before that call.
    back_buffer->hint_needs_clearing = 1;
    const f32 colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    std::memcpy(back_buffer->clear_colour, colour, sizeof colour);
    device.clear_render_targets();
    test::RgbaImage image{16, 12, read(back_buffer, true)};
    EXPECT_TRUE(test::matches_golden(image, "render_device_cleared_back_buffer"));
    device.present(0);
}

TEST_F(D3DDevicePixels, WrittenPixelsReadBackInTheCallersOrderAndTheCallersBufferStays) {
    RenderTarget target;
    target.pixel_format = 0;
    target.width = 4;
    target.height = 2;
    run(&RenderResourceContext::allocate, &target);

    std::vector<u8> pixels(4 * 2 * 4);
    // The 32 values run from 1 to 218 without wrapping, so no two bytes are equal and a swapped
    // channel or misplaced pixel shows.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = u8(i * 7 + 1);
    const std::vector<u8> written = pixels;
    device.write_texture(&target, pixels.data());
    // Any swapping of red and blue must not be done in the caller's own buffer, hence the
    // comparison with a copy taken before the write.
    EXPECT_EQ(pixels, written);
    EXPECT_EQ(read(&target, true), written);

    // Stored with red and blue the other way round, as textures of this format hold them.
    std::vector<u8> stored = read(&target, false);
    ASSERT_EQ(stored.size(), written.size());
    // The first pixel is written as 1, 8, 15, 22 and must be stored as 15, 8, 1, 22: green and
    // alpha keep their places.
    for (size_t p = 0; p < written.size(); p += 4)
        EXPECT_THAT(
            std::vector<u8>(stored.begin() + p, stored.begin() + p + 4),
            testing::ElementsAre(written[p + 2], written[p + 1], written[p], written[p + 3]));

    run(&RenderResourceContext::release, &target);
    // Once released, the target yields no pixels, which the helper turns into an empty vector.
    EXPECT_TRUE(read(&target, true).empty());
}

// A texture the data writer made from a PNG, loaded as the resource loader loads it, copied into
// a render target and read back: the PNG's pixels, red and blue where they belong.
TEST_F(D3DDevicePixels, ATextureFromAPngCopiedIntoATargetReadsBackAsThePng) {
    constexpr u32 side = 8;
    // Red grows with x, green with y, and blue falls from 200 to 144 as x grows. At x = 0 red is 0
    // and blue 200, so exchanged channels cannot pass.
    std::vector<u8> png_pixels;
    for (u32 y = 0; y < side; ++y)
        for (u32 x = 0; x < side; ++x)
            png_pixels.insert(png_pixels.end(), {u8(x * 32), u8(y * 32), u8(200 - x * 8), 255});
    test::TempDirectory directory;
    ASSERT_NE(stbi_write_png((directory / "gradient.png").c_str(), side, side, 4, png_pixels.data(),
                             side * 4),
              0);
    // The recipe names the image relative to the directory passed beside it. One mip level keeps
    // the texture the same shape as the render target it is copied into.
    std::string bytes =
        data_writer::write_texture("png gradient.png\nmips 1\ncategory world\n", directory.path());

    RenderResourceContext* context = device.new_resource_context();
    InputArchive archive = test::memory_archive(bytes, default_allocator());
    u64 name = 1;
    auto* texture = static_cast<TextureResource*>(
        load_texture_resource(nullptr, &name, archive, default_allocator(), context, nullptr));
    ASSERT_NE(texture, nullptr);
    RenderTarget target;
    target.pixel_format = 0;
    target.width = target.height = side;
    // The target joins the context the texture was loaded with, so a single dispatch covers both.
    context->allocate(&target);
    device.dispatch_resource_contexts(1, &context);
    device.release_resource_context(context);

    D3DResourceManager& resources = device.resource_manager();
    TextureEntry* made = resources.texture(texture->handle);
    RenderTargetEntry* drawn = resources.render_target(&target);
    // Every pointer followed by the copy below is checked first, so a missing entry fails the test
    // instead of crashing it.
    ASSERT_TRUE(made && made->holder && made->holder->resource && drawn && drawn->texture);
    // Direct3D 11 copies whole resources only between textures of equal size and mip count with
    // compatible formats; both are 8x8 here.
    device.device()->immediate().copy_resource(drawn->texture.get(), made->holder->resource.get());
    // Read without the swap, so the bytes compared are the texture's own, in the PNG's order.
    std::vector<u8> read_back = read(&target, false);
    ASSERT_EQ(read_back.size(), png_pixels.size());
    // Each byte may be off by two: a blue of 200 passes as anything from 198 to 202.
    for (size_t i = 0; i < png_pixels.size(); ++i)
        ASSERT_NEAR(read_back[i], png_pixels[i], 2) << "byte " << i;

    // The target is a local variable, so its release is dispatched before the test returns.
    context = device.new_resource_context();
    unload_texture_resource(nullptr, texture, default_allocator(), context);
    context->release(&target);
    device.dispatch_resource_contexts(1, &context);
    device.release_resource_context(context);
}

// Two targets bound to the output merger under a viewport of their middle, cleared: a clear
// fills each whole target with its own colour whatever the viewport.
TEST_F(D3DDevicePixels, TwoBoundTargetsClearUnderAViewportToTheirOwnColours) {
    RenderTarget targets[2];
    // The two colours differ in all four channels, so a target cleared with its neighbour's colour
    // cannot match its image.
    const f32 colours[2][4] = {{1.0f, 0.5f, 0.0f, 1.0f}, {0.0f, 0.25f, 0.75f, 0.5f}};
    for (u32 i = 0; i < 2; ++i) {
        targets[i].pixel_format = 0;
        targets[i].width = 24;
        targets[i].height = 16;
        std::memcpy(targets[i].clear_colour, colours[i], sizeof colours[i]);
        run(&RenderResourceContext::allocate, &targets[i]);
    }
    D3DRenderContextExecutor& executor = *device.executor();
    OutputMergerState state(executor, device.resource_manager());
    state.set_render_target(0, &targets[0], 0);
    state.set_render_target(1, &targets[1], 0);
    // Taken as fractions of 24x16, the rectangle starts at 6,4 and covers 12x8 pixels, leaving a
    // border that a clear limited to the viewport would miss.
    RenderViewportRect middle{0.25f, 0.25f, 0.5f, 0.5f, 0.0f, 1.0f};
    state.set_viewports(1, &middle);
    state.apply(nullptr);
    // The argument only selects what to clear; the colours come from each target's clear_colour,
    // filled in above.
    state.clear(clear_colour);
    state.reset();

    for (u32 i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        test::RgbaImage image{24, 16, read(&targets[i], false)}; // as stored: RGBA
        // Each target has its own reference image, numbered by its slot.
        EXPECT_TRUE(
            test::matches_golden(image, "output_merger_cleared_target_" + std::to_string(i)));
        run(&RenderResourceContext::release, &targets[i]);
    }
}

} // namespace
} // namespace korvalin
