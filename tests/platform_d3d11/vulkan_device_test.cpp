// The layer on Vulkan, as CI runs it: Mesa's software rasteriser with the validation layer on.
// One device serves the suite; every test fails on any message of the layer or the validation
// layer.
#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/vulkan/vulkan_backend.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/temp_directory.h"
#include "tests/support/window_layer_environment.h"

#include <malloc.h>
#include <stb_image.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of the heap in use (gcc ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace korvalin::d3d11 {
namespace {

using test::RgbaImage;

class VulkanDevice : public testing::Test {
protected:
    static void SetUpTestSuite() {
        uint32_t level = 0;
        ASSERT_EQ(create_device(nullptr, DriverType::hardware, nullptr, create_device_flag::debug,
                                nullptr, 0, sdk_version, &device_, &level, &context_),
                  s_ok);
    }
    static void TearDownTestSuite() {
        context_->clear_state();
        context_->flush();
        context_->release();
        device_->release();
    }
    void TearDown() override { EXPECT_THAT(messages_.take(), testing::IsEmpty()); }

    static Ref<Texture2D> texture(uint32_t width, uint32_t height, Format format, uint32_t bind,
                                  Usage usage = Usage::default_usage, uint32_t mips = 1,
                                  uint32_t slices = 1) {
        Texture2DDesc desc;
        desc.Width = width;
        desc.Height = height;
        desc.MipLevels = mips;
        desc.ArraySize = slices;
        desc.Format = format;
        desc.Usage = usage;
        desc.BindFlags = bind;
        desc.CPUAccessFlags = usage == Usage::staging ? cpu_access::read | cpu_access::write : 0;
        Ref<Texture2D> made;
        EXPECT_EQ(device_->create_texture_2d(&desc, nullptr, made.put()), s_ok);
        return made;
    }
    static void clear(Texture2D* target, const float color[4],
                      Format view_format = Format::unknown) {
        RenderTargetViewDesc desc;
        desc.Format = view_format;
        desc.ViewDimension = RtvDimension::texture_2d;
        Ref<RenderTargetView> view;
        ASSERT_EQ(device_->create_render_target_view(target, &desc, view.put()), s_ok);
        context_->clear_render_target_view(view.get(), color);
    }

    static inline Device* device_ = nullptr;
    static inline DeviceContext* context_ = nullptr;
    test::D3D11Messages messages_;
};

TEST_F(VulkanDevice, SoftwareAdapterMeetsLevel11AndListsItself) {
    EXPECT_EQ(device_->get_feature_level(), feature_level::level_11_0);
    EXPECT_EQ(device_->get_creation_flags(), create_device_flag::debug);
    AdapterDesc desc;
    ASSERT_EQ(device_->adapter().get_desc(&desc), s_ok);
    EXPECT_NE(std::strstr(desc.Description, "llvmpipe"), nullptr) << desc.Description;

    // A list that starts below the adapter's best gets the first level it names.
    uint32_t only_ten[] = {feature_level::level_10_0, feature_level::level_9_3};
    uint32_t level = 0;
    Ref<Device> lower;
    ASSERT_EQ(create_device(&device_->adapter(), DriverType::unknown, nullptr, 0, only_ten, 2,
                            sdk_version, lower.put(), &level, nullptr),
              s_ok);
    EXPECT_EQ(level, feature_level::level_10_0);
}

// A back buffer drawn by clears, a copied region and an uploaded patch, read back and compared
// with its golden; the same frame presented headless lands in the frame folder as PNG.
TEST_F(VulkanDevice, BackBufferFrameMatchesGoldenAndIsWrittenOnPresent) {
    window::WindowHandle window = test::make_shown_window(64, 32);
    SwapChainDesc desc;
    desc.BufferDesc.Format = Format::r8g8b8a8_unorm;
    desc.BufferUsage = dxgi_usage::render_target_output | dxgi_usage::shader_input;
    desc.BufferCount = 2;
    desc.OutputWindow = window;
    Ref<Factory> factory;
    device_->adapter().get_parent(factory.put());
    Ref<SwapChain> swap_chain;
    ASSERT_EQ(factory->create_swap_chain(device_, &desc, swap_chain.put()), s_ok);
    Ref<Texture2D> buffer;
    ASSERT_EQ(swap_chain->get_buffer(0, buffer.put()), s_ok);
    Texture2DDesc buffer_desc;
    buffer->get_desc(&buffer_desc);
    EXPECT_EQ(buffer_desc.Width, 64u);
    EXPECT_EQ(buffer_desc.Height, 32u);

    const float blue[] = {0.1f, 0.2f, 0.8f, 1.0f};
    const float orange[] = {1.0f, 0.5f, 0.0f, 1.0f};
    clear(buffer.get(), blue);
    Ref<Texture2D> patch = texture(16, 16, Format::r8g8b8a8_unorm, bind::render_target);
    clear(patch.get(), orange);
    context_->copy_subresource_region(buffer.get(), 0, 40, 8, 0, patch.get(), 0, nullptr);
    uint8_t gradient[8 * 8 * 4];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            uint8_t* texel = &gradient[(y * 8 + x) * 4];
            texel[0] = uint8_t(x * 32);
            texel[1] = uint8_t(y * 32);
            texel[2] = 0;
            texel[3] = 255;
        }
    Box box{4, 4, 0, 12, 12, 1};
    context_->update_subresource(buffer.get(), 0, &box, gradient, 8 * 4, 0);

    RgbaImage frame = test::read_back(*device_, *buffer);
    EXPECT_TRUE(test::matches_golden(frame, "d3d11_back_buffer"));

    test::TempDirectory folder;
    setenv("KORVALIN_FRAME_DIR", folder.path().c_str(), 1);
    HResult presented = swap_chain->present(0, 0);
    unsetenv("KORVALIN_FRAME_DIR");
    EXPECT_EQ(presented, s_ok);
    std::filesystem::directory_iterator files(folder.path());
    ASSERT_NE(files, std::filesystem::directory_iterator());
    int width = 0, height = 0, channels = 0;
    stbi_uc* written = stbi_load(files->path().c_str(), &width, &height, &channels, 4);
    ASSERT_NE(written, nullptr) << files->path();
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 32);
    EXPECT_EQ(std::memcmp(written, frame.pixels.data(), frame.pixels.size()), 0);
    stbi_image_free(written);
    window::destroy_window(window);
}

// A headless swap chain of the given size on a shown window, the window's handle beside it.
struct HeadlessChain {
    window::WindowHandle window = 0;
    Ref<SwapChain> chain;
    Ref<Texture2D> buffer;
};

HeadlessChain headless_chain(Device& device, int32_t width, int32_t height) {
    HeadlessChain made;
    made.window = test::make_shown_window(width, height);
    SwapChainDesc desc;
    desc.BufferDesc.Format = Format::r8g8b8a8_unorm;
    desc.BufferUsage = dxgi_usage::render_target_output;
    desc.BufferCount = 2;
    desc.OutputWindow = made.window;
    Ref<Factory> factory;
    device.adapter().get_parent(factory.put());
    EXPECT_EQ(factory->create_swap_chain(&device, &desc, made.chain.put()), s_ok);
    if (made.chain) {
        EXPECT_EQ(made.chain->get_buffer(0, made.buffer.put()), s_ok);
    }
    return made;
}

// The frame folder is made when it is missing; a present before anything was drawn writes no
// file; a frame is written as a window shows it, opaque whatever alpha it was drawn with. A
// folder that cannot be made is said once, with the reason, and the presents go on.
TEST_F(VulkanDevice, HeadlessFramesGoIntoAFolderTheyMakeOpaqueAndOnlyOnceDrawn) {
    test::TempDirectory folder;
    std::string frames = folder / "made/on/present";
    setenv("KORVALIN_FRAME_DIR", frames.c_str(), 1);
    HeadlessChain drawn = headless_chain(*device_, 16, 8);
    ASSERT_TRUE(drawn.buffer);
    EXPECT_EQ(drawn.chain->present(0, 0), s_ok);
    EXPECT_TRUE(std::filesystem::is_directory(frames));
    EXPECT_TRUE(std::filesystem::is_empty(frames));
    const float see_through[] = {0.2f, 0.4f, 0.6f, 0.0f};
    clear(drawn.buffer.get(), see_through);
    EXPECT_EQ(drawn.chain->present(0, 0), s_ok);
    std::vector<std::filesystem::path> written;
    for (const auto& entry : std::filesystem::directory_iterator(frames))
        written.push_back(entry.path());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].filename().string().substr(written[0].filename().string().size() - 11),
              "_000002.png");
    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels = stbi_load(written[0].c_str(), &width, &height, &channels, 4);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(width * height, 16 * 8);
    EXPECT_THAT(std::vector<int>(pixels, pixels + 4), testing::ElementsAre(51, 102, 153, 255));
    stbi_image_free(pixels);
    window::destroy_window(drawn.window);

    test::write_whole_file(folder / "a_file", "");
    std::string refused = folder / "a_file/frames";
    setenv("KORVALIN_FRAME_DIR", refused.c_str(), 1);
    HeadlessChain other = headless_chain(*device_, 16, 8);
    ASSERT_TRUE(other.buffer);
    clear(other.buffer.get(), see_through);
    EXPECT_EQ(other.chain->present(0, 0), s_ok);
    EXPECT_EQ(other.chain->present(0, 0), s_ok);
    unsetenv("KORVALIN_FRAME_DIR");
    EXPECT_THAT(messages_.take(),
                testing::ElementsAre(testing::AllOf(
                    testing::HasSubstr("cannot make the frame folder " + refused),
                    testing::HasSubstr("Not a directory"))));
    window::destroy_window(other.window);
}

// The bytes this process holds on its heap (where the software rasteriser's memory lives too),
// as the allocator counts them: under a sanitizer its own figure, which leaves out the freed
// blocks it keeps in quarantine (they would look like growth); else glibc's.
uint64_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Without a window nothing but the swap chain holds the presenting thread back: a present
// returns only once the GPU has finished the frame presented two presents earlier, as a window's
// swapchain does, so the frames that GPU-heavy work leaves behind never pile up with their
// memory, and an end waits for two frames at most.
TEST_F(VulkanDevice, HeadlessPresentsKeepAtMostTwoFramesAheadOfTheGpu) {
    HeadlessChain headless = headless_chain(*device_, 64, 64);
    ASSERT_TRUE(headless.buffer);
    // Each frame uploads a megabyte and copies a 16-megabyte texture a few times: far more work
    // for the rasteriser than for the thread that records it.
    Ref<Texture2D> large = texture(2048, 2048, Format::r8g8b8a8_unorm, bind::shader_resource);
    Ref<Texture2D> copy = texture(2048, 2048, Format::r8g8b8a8_unorm, bind::shader_resource);
    std::vector<uint8_t> upload(512 * 512 * 4, 7);
    const float grey[] = {0.5f, 0.5f, 0.5f, 1.0f};
    QueryDesc fence_desc;
    constexpr int frames = 300;
    std::vector<Ref<Query>> fences(frames);
    uint64_t heap_early = 0;
    int late = 0;
    for (int frame = 0; frame < frames; ++frame) {
        Box box{0, 0, 0, 512, 512, 1};
        context_->update_subresource(large.get(), 0, &box, upload.data(), 512 * 4, 0);
        for (int i = 0; i < 3; ++i)
            context_->copy_resource(copy.get(), large.get());
        clear(headless.buffer.get(), grey);
        ASSERT_EQ(device_->create_query(&fence_desc, fences[frame].put()), s_ok);
        context_->end(fences[frame].get());
        ASSERT_EQ(headless.chain->present(0, 0), s_ok);
        if (frame >= 2) {
            int32_t done = 0;
            late += context_->get_data(fences[frame - 2].get(), &done, 4,
                                       async_get_data_do_not_flush) != s_ok;
        }
        if (frame == 100)
            heap_early = heap_in_use();
    }
    EXPECT_EQ(late, 0) << "presents that returned before the GPU finished the frame two back";
    EXPECT_LT(heap_in_use(), heap_early + (32u << 20));
    window::destroy_window(headless.window);
}

// Every subresource of a texture with mips and slices survives the way through the GPU and
// back: staging to default, default to default, default to staging.
TEST_F(VulkanDevice, CopiesKeepEverySubresourceInPlace) {
    Ref<Texture2D> upload = texture(8, 4, Format::r8g8b8a8_typeless, 0, Usage::staging, 0, 2);
    Ref<Texture2D> middle =
        texture(8, 4, Format::r8g8b8a8_typeless, bind::shader_resource, Usage::default_usage, 0, 2);
    Ref<Texture2D> other =
        texture(8, 4, Format::r8g8b8a8_typeless, bind::shader_resource, Usage::default_usage, 0, 2);
    Ref<Texture2D> download = texture(8, 4, Format::r8g8b8a8_typeless, 0, Usage::staging, 0, 2);
    ASSERT_EQ(upload->subresource_count(), 8u); // 4 levels, 2 slices

    auto expected = [](uint32_t subresource, uint32_t row, uint32_t byte) {
        return uint8_t(subresource * 31 + row * 7 + byte);
    };
    for (uint32_t sub = 0; sub < 8; ++sub) {
        MappedSubresource mapped;
        ASSERT_EQ(context_->map(upload.get(), sub, Map::write, 0, &mapped), s_ok);
        uint32_t width = std::max(1u, 8u >> (sub % 4)), height = std::max(1u, 4u >> (sub % 4));
        for (uint32_t row = 0; row < height; ++row)
            for (uint32_t byte = 0; byte < width * 4; ++byte)
                static_cast<uint8_t*>(mapped.pData)[row * mapped.RowPitch + byte] =
                    expected(sub, row, byte);
        context_->unmap(upload.get(), sub);
    }
    context_->copy_resource(middle.get(), upload.get());
    context_->copy_resource(other.get(), middle.get());
    context_->copy_resource(download.get(), other.get());
    for (uint32_t sub = 0; sub < 8; ++sub) {
        MappedSubresource mapped;
        ASSERT_EQ(context_->map(download.get(), sub, Map::read, 0, &mapped), s_ok);
        uint32_t width = std::max(1u, 8u >> (sub % 4)), height = std::max(1u, 4u >> (sub % 4));
        int wrong = 0;
        for (uint32_t row = 0; row < height; ++row)
            for (uint32_t byte = 0; byte < width * 4; ++byte)
                wrong += static_cast<const uint8_t*>(mapped.pData)[row * mapped.RowPitch + byte] !=
                         expected(sub, row, byte);
        EXPECT_EQ(wrong, 0) << "subresource " << sub;
        context_->unmap(download.get(), sub);
    }
}

// Views reinterpret a typeless texture: a clear through an sRGB view stores the encoded value,
// one through a UNORM view the value itself; an integer view stores the integer.
TEST_F(VulkanDevice, ClearsConvertToTheViewsFormat) {
    const float half[] = {0.5f, 0.5f, 0.5f, 1.0f};
    const float seven[] = {7.0f, 0.0f, 255.0f, 1.0f};
    struct Case {
        Format view;
        const float* color;
        uint8_t first, third;
    };
    for (Case c : {Case{Format::r8g8b8a8_unorm_srgb, half, 188, 188},
                   Case{Format::r8g8b8a8_unorm, half, 128, 128},
                   Case{Format::r8g8b8a8_uint, seven, 7, 255}}) {
        Ref<Texture2D> target =
            texture(4, 4, Format::r8g8b8a8_typeless, bind::render_target | bind::shader_resource);
        clear(target.get(), c.color, c.view);
        RgbaImage image = test::read_back(*device_, *target);
        ASSERT_EQ(image.pixels.size(), 64u);
        EXPECT_NEAR(image.pixels[0], c.first, 1) << uint32_t(c.view);
        EXPECT_NEAR(image.pixels[2], c.third, 1) << uint32_t(c.view);
        EXPECT_EQ(image.pixels[63], c.view == Format::r8g8b8a8_uint ? 1 : 255);
    }
}

TEST_F(VulkanDevice, EventQueryPassesOnceTheWorkIsSent) {
    Ref<Texture2D> target = texture(32, 32, Format::r8g8b8a8_unorm, bind::render_target);
    const float white[] = {1, 1, 1, 1};
    clear(target.get(), white);
    QueryDesc desc;
    Ref<Query> fence;
    ASSERT_EQ(device_->create_query(&desc, fence.put()), s_ok);
    context_->end(fence.get());
    int32_t done = 0;
    // Not sent yet: the answer cannot be yes without a flush.
    EXPECT_EQ(context_->get_data(fence.get(), &done, 4, async_get_data_do_not_flush), s_false);
    HResult result = s_false;
    for (int poll = 0; poll < 100000 && result == s_false; ++poll)
        result = context_->get_data(fence.get(), &done, 4, 0);
    EXPECT_EQ(result, s_ok);
    EXPECT_EQ(done, 1);
}

// The device frees a released resource's memory once the GPU has passed the work submitted
// after its release. A caller that replaces a large set of targets and waits for a fence finds
// the old set's memory free then, not only after its next submission.
TEST_F(VulkanDevice, ReleasedMemoryIsFreeOnceAFenceAfterTheReleaseIsPassed) {
    auto& memory = static_cast<vulkan::Device&>(device_->backend()).memory_blocks();
    auto pass_fence = [] {
        QueryDesc desc;
        Ref<Query> fence;
        ASSERT_EQ(device_->create_query(&desc, fence.put()), s_ok);
        context_->end(fence.get());
        HResult result = s_false;
        while (result == s_false)
            result = context_->get_data(fence.get(), nullptr, 0, 0);
        EXPECT_EQ(result, s_ok);
    };
    pass_fence();
    VkDeviceSize before = memory.bytes_in_use();
    for (int round = 0; round < 3; ++round) {
        // Made and released before any submission: its set-up work is still to be sent, so the
        // release waits for the next submission.
        Ref<Texture2D> target = texture(1024, 1024, Format::r8g8b8a8_unorm, bind::render_target);
        EXPECT_GE(memory.bytes_in_use(), before + 4 * 1024 * 1024);
        target.reset();
        pass_fence();
        EXPECT_EQ(memory.bytes_in_use(), before);
    }
}

// Each submission's command buffer, and each played list's, is reset away from the recording
// threads once the GPU is done with it and then serves a later frame: frames waited for one by
// one keep a few buffers, not one each, the memory of their commands is reused rather than
// grown, and each frame draws what it recorded. The resets run on the device's thread, so a
// frame may make one more pool before the last frame's is handed back; no pool's memory grows
// past its first block, as it would if commands were not reused.
TEST_F(VulkanDevice, SubmittedCommandBuffersServeLaterFrames) {
    Ref<Texture2D> target = texture(4, 4, Format::r8g8b8a8_unorm, bind::render_target);
    Ref<Texture2D> copies = texture(4, 4, Format::r8g8b8a8_unorm, bind::render_target);
    Ref<DeviceContext> deferred;
    ASSERT_EQ(device_->create_deferred_context(0, deferred.put()), s_ok);
    const Box texel{0, 0, 0, 1, 1, 1};
    const auto& pools = static_cast<vulkan::Device&>(device_->backend()).command_pools();
    size_t before = pools.made();
    constexpr int frames = 256; // one per red level
    for (int frame = 0; frame < frames; ++frame) {
        const float colour[] = {float(frame) / 255.0f, 0, 0, 1};
        // Enough commands a frame that memory not reused would soon grow.
        for (int copy = 0; copy < 100; ++copy) {
            context_->copy_subresource_region(copies.get(), 0, 1, 1, 0, target.get(), 0, &texel);
            deferred->copy_subresource_region(copies.get(), 0, 2, 2, 0, target.get(), 0, &texel);
        }
        Ref<CommandList> list;
        ASSERT_EQ(deferred->finish_command_list(false, list.put()), s_ok);
        context_->execute_command_list(list.get(), true);
        list.reset();
        clear(target.get(), colour);
        RgbaImage image = test::read_back(*device_, *target);
        ASSERT_EQ(image.pixels.size(), 64u);
        ASSERT_EQ(image.pixels[0], frame) << "frame " << frame;
    }
    EXPECT_LT(pools.made() - before, size_t(frames / 4));
    EXPECT_LE(pools.arena_bytes(), pools.made() * vulkan::CommandPools::arena_block_bytes);
}

// A command list is replayed as recorded, every time it is executed.
TEST_F(VulkanDevice, CommandListReplaysOnTheImmediateContext) {
    Ref<Texture2D> target = texture(4, 4, Format::r8g8b8a8_unorm, bind::render_target);
    Ref<Texture2D> green = texture(4, 4, Format::r8g8b8a8_unorm, bind::render_target);
    Ref<DeviceContext> deferred;
    ASSERT_EQ(device_->create_deferred_context(0, deferred.put()), s_ok);
    RenderTargetViewDesc view_desc;
    view_desc.ViewDimension = RtvDimension::texture_2d;
    Ref<RenderTargetView> view;
    ASSERT_EQ(device_->create_render_target_view(target.get(), &view_desc, view.put()), s_ok);
    const float red[] = {1, 0, 0, 1};
    const float green_color[] = {0, 1, 0, 1};
    deferred->clear_render_target_view(view.get(), red);
    Box corner{0, 0, 0, 2, 2, 1};
    deferred->copy_subresource_region(target.get(), 0, 2, 2, 0, green.get(), 0, &corner);
    Ref<CommandList> list;
    ASSERT_EQ(deferred->finish_command_list(false, list.put()), s_ok);
    EXPECT_TRUE(deferred->stream().empty());

    for (int run = 0; run < 2; ++run) {
        clear(green.get(), green_color);
        context_->execute_command_list(list.get(), false);
        RgbaImage image = test::read_back(*device_, *target);
        ASSERT_EQ(image.pixels.size(), 64u);
        EXPECT_EQ(image.pixels[0], 255) << "run " << run;                   // (0, 0): red
        EXPECT_EQ(image.pixels[(3 * 4 + 3) * 4 + 1], 255) << "run " << run; // (3, 3): green
        const float black[] = {0, 0, 0, 1};
        clear(target.get(), black);
    }
}

// Buffers keep their bytes through uploads, updates, copies and maps; a discard while the GPU
// still reads the buffer writes other memory, and what was recorded before reads the old bytes.
TEST_F(VulkanDevice, BuffersKeepTheirBytesThroughUpdatesCopiesAndMaps) {
    auto buffer = [](uint32_t size, Usage usage, uint32_t bind, const void* data = nullptr) {
        BufferDesc desc;
        desc.ByteWidth = size;
        desc.Usage = usage;
        desc.BindFlags = bind;
        desc.CPUAccessFlags = usage == Usage::dynamic   ? cpu_access::write
                              : usage == Usage::staging ? cpu_access::read
                                                        : 0;
        SubresourceData initial{data, size, 0};
        Ref<Buffer> made;
        EXPECT_EQ(device_->create_buffer(&desc, data ? &initial : nullptr, made.put()), s_ok);
        return made;
    };
    auto read = [](Buffer* staging) {
        MappedSubresource mapped;
        EXPECT_EQ(context_->map(staging, 0, Map::read, 0, &mapped), s_ok);
        std::vector<uint8_t> bytes(static_cast<uint8_t*>(mapped.pData),
                                   static_cast<uint8_t*>(mapped.pData) + 16);
        context_->unmap(staging, 0);
        return bytes;
    };
    uint8_t initial[16];
    for (int i = 0; i < 16; ++i)
        initial[i] = uint8_t(i + 1);
    Ref<Buffer> vertices = buffer(16, Usage::immutable, bind::vertex_buffer, initial);
    Ref<Buffer> updatable = buffer(16, Usage::default_usage, bind::vertex_buffer, initial);
    Ref<Buffer> dynamic = buffer(16, Usage::dynamic, bind::vertex_buffer);
    Ref<Buffer> staging = buffer(16, Usage::staging, 0);

    context_->copy_resource(staging.get(), vertices.get());
    EXPECT_EQ(read(staging.get()), std::vector<uint8_t>(initial, initial + 16));

    const uint8_t patch[] = {90, 91, 92, 93};
    Box bytes{8, 0, 0, 12, 1, 1};
    context_->update_subresource(updatable.get(), 0, &bytes, patch, 4, 0);
    context_->copy_subresource_region(staging.get(), 0, 0, 0, 0, updatable.get(), 0, nullptr);
    std::vector<uint8_t> updated = read(staging.get());
    EXPECT_EQ(updated[7], 8);
    EXPECT_EQ(updated[8], 90);
    EXPECT_EQ(updated[11], 93);
    EXPECT_EQ(updated[12], 13);

    MappedSubresource mapped;
    ASSERT_EQ(context_->map(dynamic.get(), 0, Map::write_discard, 0, &mapped), s_ok);
    std::memset(mapped.pData, 0x11, 16);
    context_->unmap(dynamic.get(), 0);
    context_->copy_resource(updatable.get(), dynamic.get());
    ASSERT_EQ(context_->map(dynamic.get(), 0, Map::write_discard, 0, &mapped), s_ok);
    std::memset(mapped.pData, 0x22, 16);
    context_->unmap(dynamic.get(), 0);
    context_->copy_resource(staging.get(), updatable.get());
    EXPECT_EQ(read(staging.get()), std::vector<uint8_t>(16, 0x11));
    context_->copy_resource(staging.get(), dynamic.get());
    EXPECT_EQ(read(staging.get()), std::vector<uint8_t>(16, 0x22));
}

// Typeless resources are viewed through their typed members; what Vulkan cannot express (an
// integer view of depth memory, two samples) fails creation with a message.
TEST_F(VulkanDevice, TypelessResourcesTakeTheirViewsAndUnexpressibleOnesFail) {
    Ref<Texture2D> colour =
        texture(8, 8, Format::r8g8b8a8_typeless,
                bind::shader_resource | bind::render_target | bind::unordered_access);
    for (Format format : {Format::r8g8b8a8_unorm, Format::r8g8b8a8_unorm_srgb}) {
        ShaderResourceViewDesc desc;
        desc.Format = format;
        desc.ViewDimension = SrvDimension::texture_2d;
        Ref<ShaderResourceView> view;
        EXPECT_EQ(device_->create_shader_resource_view(colour.get(), &desc, view.put()), s_ok);
    }
    UnorderedAccessViewDesc unordered;
    unordered.Format = Format::r8g8b8a8_unorm;
    unordered.ViewDimension = UavDimension::texture_2d;
    Ref<UnorderedAccessView> unordered_view;
    EXPECT_EQ(device_->create_unordered_access_view(colour.get(), &unordered, unordered_view.put()),
              s_ok);

    Ref<Texture2D> depth24 =
        texture(8, 8, Format::r24g8_typeless, bind::depth_stencil | bind::shader_resource);
    Ref<Texture2D> depth16 =
        texture(8, 8, Format::r16_typeless, bind::depth_stencil | bind::shader_resource);
    auto view = [&](Texture2D* resource, Format format) {
        ShaderResourceViewDesc desc;
        desc.Format = format;
        desc.ViewDimension = SrvDimension::texture_2d;
        Ref<ShaderResourceView> made;
        return device_->create_shader_resource_view(resource, &desc, made.put());
    };
    EXPECT_EQ(view(depth24.get(), Format::r24_unorm_x8_typeless), s_ok);
    EXPECT_EQ(view(depth16.get(), Format::r16_unorm), s_ok);
    EXPECT_TRUE(messages_.take().empty());
    EXPECT_EQ(view(depth16.get(), Format::r16_sint), e_invalid_arg);
    EXPECT_EQ(messages_.take().size(), 1u);

    Texture2DDesc two_samples;
    two_samples.Width = two_samples.Height = 8;
    two_samples.Format = Format::r8g8b8a8_unorm;
    two_samples.BindFlags = bind::render_target;
    two_samples.SampleDesc.Count = 2;
    Ref<Texture2D> refused;
    EXPECT_EQ(device_->create_texture_2d(&two_samples, nullptr, refused.put()), e_invalid_arg);
    EXPECT_FALSE(refused);
    EXPECT_EQ(messages_.take().size(), 1u);
    two_samples.SampleDesc.Count = 4;
    EXPECT_EQ(device_->create_texture_2d(&two_samples, nullptr, refused.put()), s_ok);
}

// Volumes are made with their levels' slices, viewed whole, drawn into by a clear and copied.
TEST_F(VulkanDevice, VolumesTakeTheirSlicesAndViews) {
    std::vector<uint8_t> level0(4 * 4 * 4 * 4, 7), level1(2 * 2 * 2 * 4, 9);
    SubresourceData initial[] = {{level0.data(), 16, 64}, {level1.data(), 8, 16}};
    Texture3DDesc desc;
    desc.Width = desc.Height = desc.Depth = 4;
    desc.MipLevels = 2;
    desc.Format = Format::r8g8b8a8_typeless;
    desc.BindFlags = bind::shader_resource | bind::render_target | bind::unordered_access;
    Ref<Texture3D> volume, twin;
    ASSERT_EQ(device_->create_texture_3d(&desc, initial, volume.put()), s_ok);
    ASSERT_EQ(device_->create_texture_3d(&desc, nullptr, twin.put()), s_ok);
    Ref<ShaderResourceView> srgb;
    ShaderResourceViewDesc view;
    view.Format = Format::r8g8b8a8_unorm_srgb;
    view.ViewDimension = SrvDimension::texture_3d;
    EXPECT_EQ(device_->create_shader_resource_view(volume.get(), &view, srgb.put()), s_ok);
    RenderTargetViewDesc target;
    target.Format = Format::r8g8b8a8_unorm;
    target.ViewDimension = RtvDimension::texture_3d;
    target.ArraySize = 4;
    Ref<RenderTargetView> drawn;
    ASSERT_EQ(device_->create_render_target_view(volume.get(), &target, drawn.put()), s_ok);
    UnorderedAccessViewDesc every_slice;
    every_slice.Format = Format::r8g8b8a8_unorm;
    every_slice.ViewDimension = UavDimension::texture_3d;
    every_slice.ArraySize = 0xFFFFFFFFu;
    Ref<UnorderedAccessView> unordered;
    EXPECT_EQ(device_->create_unordered_access_view(volume.get(), &every_slice, unordered.put()),
              s_ok);
    EXPECT_EQ(unordered->desc().ArraySize, 4u);
    const float grey[] = {0.5f, 0.5f, 0.5f, 1.0f};
    context_->clear_render_target_view(drawn.get(), grey);
    context_->copy_resource(twin.get(), volume.get());
    context_->flush();

    // A 2D view of a volume, or a volume too deep, is refused.
    view.ViewDimension = SrvDimension::texture_2d;
    EXPECT_EQ(device_->create_shader_resource_view(volume.get(), &view, srgb.put()), e_invalid_arg);
    desc.Depth = 4096;
    EXPECT_EQ(device_->create_texture_3d(&desc, nullptr, twin.put()), e_invalid_arg);
    EXPECT_EQ(messages_.take().size(), 2u);
}

} // namespace
} // namespace korvalin::d3d11
