// Draws played by the render-context executor reaching real pixels: Mesa's software rasteriser
// under the validation layer (any message fails), on the immediate context and on deferred
// contexts, compared with golden images.
#include "foundation/memory/memory_globals.h"
#include "renderer/d3d11/d3d_render_context_executor.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/d3d11/d3d_resource_manager.h"
#include "renderer/d3d11/render_device_settings.h"
#include "renderer/resources/render_resource.h"
#include "renderer/resources/render_resource_context.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/job_pool.h"
#include "tests/support/render_entries.h"
#include "tests/support/render_globals_scope.h"
#include "tests/support/textured_draws.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace korvalin::d3d_render_context_executor_pixels_test {
namespace {

using namespace d3d11;
using test::render_handle;
using Vertex = test::TexturedVertex;

// A 32 x 32 target with a depth target, a textured program and three textures, on a device whose
// parallel batches run on a pool of workers.
class ExecutorFrame {
public:
    static constexpr u32 size = 32;

    explicit ExecutorFrame(JobDispatcher* jobs) : device_(jobs), program_(make_device(), 1, 6, 7) {
        colour_.handle = render_handle(render_resource_render_target, 1);
        colour_.pixel_format = 0;
        depth_.handle = render_handle(render_resource_render_target, 2);
        depth_.pixel_format = 3;
        for (RenderTarget* target : {&colour_, &depth_}) {
            target->width = target->height = size;
            manager().create(*target);
        }
        // A checker, and two plain colours (red and blue are alike, as format 0 swaps them).
        const u8 checker[16] = {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255};
        const u8 green[4] = {0, 255, 0, 255};
        const u8 grey[4] = {96, 96, 96, 255};
        make_texture(3, checker, 2);
        make_texture(4, green, 1);
        make_texture(5, grey, 1);
    }
    D3DResourceManager& manager() { return device_.resource_manager(); }

    // A textured quad over the left half, then two overlapping triangles: the nearer one, drawn
    // first, hides the farther where they meet. Some draws stream their vertices. With
    // read_target, the small triangles along the top each show the whole target as the draws
    // before it left it, read through the copy of the bound target.
    test::RgbaImage draw(bool read_target = false) {
        test::RenderEntries entries;
        test::add_target_block(entries, &colour_, &depth_, clear_colour | clear_depth);

        // Counter-clockwise on the target: the passes' front faces.
        const Vertex quad[6] = {{-1, -1, 0.5f, 0, 1}, {0, -1, 0.5f, 1, 1}, {0, 1, 0.5f, 1, 0},
                                {-1, -1, 0.5f, 0, 1}, {0, 1, 0.5f, 1, 0},  {-1, 1, 0.5f, 0, 0}};
        const Vertex near[3] = {
            {0, -0.5f, 0.3f, 0, 0}, {1, -0.5f, 0.3f, 0, 0}, {0.5f, 0.8f, 0.3f, 0, 0}};
        const Vertex far[3] = {
            {0.2f, 0.6f, 0.6f, 0, 0}, {0.2f, -1, 0.6f, 0, 0}, {1, 0.6f, 0.6f, 0, 0}};
        add_draw(entries, 1u << 20, stream(10, quad, 6, false), texture(3));
        add_draw(entries, 2u << 20, stream(11, near, 3, true), texture(4));
        add_draw(entries, 3u << 20, stream(12, far, 3, true), texture(5));
        // A row of small triangles along the top, so that the parallel path cuts batches.
        for (u32 i = 0; i < 10; ++i) {
            f32 left = -1.0f + 0.2f * f32(i);
            const Vertex small[3] = {
                {left, 0.8f, 0.1f, 0, 0}, {left + 0.15f, 0.8f, 0.1f, 1, 0}, {left, 1, 0.1f, 0, 1}};
            add_draw(entries, u64(4 + i) << 20, stream(13 + i, small, 3, i % 2),
                     read_target ? colour_.handle : texture(3 + i % 3));
        }
        device_.execute_sorted(u32(entries.list.size()), entries.list.data());

        void* pixels = nullptr;
        device_.read_texture(&colour_, &default_allocator(), &pixels, true);
        test::RgbaImage image{size, size, {}};
        if (pixels) {
            image.pixels.assign(static_cast<u8*>(pixels),
                                static_cast<u8*>(pixels) + size * size * 4);
            default_allocator().deallocate(pixels);
        }
        return image;
    }

private:
    void make_texture(u32 slot, const u8* texels, u32 width) {
        RenderTexture& texture =
            *textures_.emplace_back(std::make_unique<RenderTexture>(default_allocator()));
        texture.handle = render_handle(render_resource_texture, slot);
        texture.pixel_format = 0;
        texture.width = texture.height = width;
        texture.mip_levels = 1;
        texture.data.push_back(reinterpret_cast<u64>(texels));
        manager().create(texture);
    }
    u32 stream(u32 slot, const Vertex* vertices, u32 count, bool streamed) {
        RenderVertexStream description;
        description.handle = render_handle(render_resource_vertex_stream, slot);
        description.mode = streamed ? 2 : 0;
        description.vertex_count = count;
        description.stride = sizeof(Vertex);
        auto& kept = vertices_.emplace_back(vertices, vertices + count);
        manager().create(description, kept.data());
        return description.handle;
    }
    static u32 texture(u32 slot) { return render_handle(render_resource_texture, slot); }
    void add_draw(test::RenderEntries& entries, u64 key, u32 vertices, u32 texture_handle) {
        const f32 identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        std::vector<u8> record =
            program_.draw(vertices, u32(vertices_.back().size()), texture_handle, identity);
        entries.add(key | 1, render_command_draw, record.data(), u32(record.size()));
    }
    // The device, initialised before the program is made on it.
    D3DResourceManager& make_device() {
        test::reserve_hand_made_slots(device_, 64);
        RenderDeviceSettings settings;
        settings.debug = true;
        EXPECT_TRUE(device_.initialize(&settings));
        return device_.resource_manager();
    }

    D3DRenderDevice device_;
    test::TexturedProgram program_;
    RenderTarget colour_, depth_;
    std::vector<std::unique_ptr<RenderTexture>> textures_;
    std::vector<std::vector<Vertex>> vertices_;
};

// The frame on the immediate path (workers 0) or on deferred contexts recorded by that many
// workers.
test::RgbaImage draw_frame(u32 workers, bool read_target) {
    std::unique_ptr<test::JobPool> pool;
    if (workers)
        pool = std::make_unique<test::JobPool>(workers);
    test::RenderGlobalsScope globals("", workers ? "use_deferred_contexts = true" : "");
    ExecutorFrame frame(pool ? &pool->jobs : nullptr);
    return frame.draw(read_target);
}

TEST(D3DExecutorPixels, ATexturedQuadAndTwoDepthTestedTrianglesOnEitherPath) {
    test::D3D11Messages messages;
    test::RgbaImage immediate = draw_frame(0, false);
    EXPECT_TRUE(test::matches_golden(immediate, "executor_quad_and_depth_tested_triangles"));
    for (u32 workers : {1u, 8u}) {
        SCOPED_TRACE(workers);
        EXPECT_EQ(draw_frame(workers, false).pixels, immediate.pixels);
    }
    EXPECT_THAT(messages.take(), testing::IsEmpty());
}

// Batches that run at once all read the bound target through the one copy the manager keeps:
// each refreshes it on its own context, so playing the lists in order gives the frame the
// immediate path draws, whichever batch made the copy.
TEST(D3DExecutorPixels, DrawsReadingTheBoundTargetSeeTheDrawsBeforeThemOnEitherPath) {
    test::D3D11Messages messages;
    test::RgbaImage plain = draw_frame(0, false);
    test::RgbaImage immediate = draw_frame(0, true);
    ASSERT_EQ(immediate.pixels.size(), plain.pixels.size());
    EXPECT_NE(immediate.pixels, plain.pixels);
    // The first small triangle shows the quad's light grey where a copy made before the quad
    // was drawn would show the cleared target's black.
    const u8* corner = &immediate.pixels[2 * ExecutorFrame::size * 4];
    EXPECT_GT(corner[0], 0x80);
    EXPECT_THAT(std::vector<u8>(corner, corner + 3), testing::Each(corner[0]));
    for (u32 workers : {1u, 8u}) {
        SCOPED_TRACE(workers);
        EXPECT_EQ(draw_frame(workers, true).pixels, immediate.pixels);
    }
    EXPECT_THAT(messages.take(), testing::IsEmpty());
}

} // namespace
} // namespace korvalin::d3d_render_context_executor_pixels_test
