// The render-side gui: batches by layer and material mirroring the ranges they are sent, uploads
// in the frames a batch changed only and of the bytes that changed, docking and sort depths, and
// the GPU resources it gives back.
#include "foundation/memory/memory_globals.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_gui.h"
#include "tests/support/doubles/recording_render_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace korvalin {
namespace {

// count vertices whose x is tag, so that a test can tell whose vertices lie where.
std::vector<GuiVertex> vertices(u32 count, f32 tag) {
    std::vector<GuiVertex> out(count);
    for (GuiVertex& v : out)
        v = {{tag, 0.0f, 1.0f}, {0.0f, -1.0f, 0.0f}, 0xFFFFFFFFu, {0.0f, 0.0f}};
    return out;
}

struct Gui {
    explicit Gui(u8 screen = 1, u8 immediate = 0) {
        settings.screen = screen;
        settings.immediate = immediate;
        gui = std::make_unique<RenderGui>(default_allocator(), settings);
    }
    // The batch of (layer, material) holds total vertices, count of them from first tagged tag.
    void patch(i32 layer, u32 total, u32 first, u32 count, f32 tag,
               RenderMaterial* material = nullptr) {
        std::vector<GuiVertex> v = vertices(count, tag);
        gui->patch(layer, material, total, first, count, v.data());
    }
    f32 tag_at(const GuiBatch& batch, u32 offset) const {
        GuiVertex v;
        std::memcpy(&v, batch.vertices.data() + offset, sizeof v);
        return v.position[0];
    }

    GuiSettings settings;
    std::unique_ptr<RenderGui> gui;
};

TEST(RenderGui, BatchesMirrorTheRangesTheyAreSentByLayerAndMaterial) {
    Gui g;
    g.patch(3, 12, 0, 12, 1.0f);
    ASSERT_EQ(g.gui->batches().size(), 1u);
    const GuiBatch& first = *g.gui->batches()[0];
    EXPECT_EQ(first.draw.vertex_count, 12u);
    EXPECT_EQ(first.draw.primitive_count, 4u);
    EXPECT_EQ(first.stream.vertex_count, 12u);
    EXPECT_EQ(first.vertices.size(), 12u * 36);
    auto* material = reinterpret_cast<RenderMaterial*>(uintptr_t(0x1000));
    g.patch(4, 3, 0, 3, 3.0f);
    g.patch(3, 3, 0, 3, 4.0f, material);
    EXPECT_EQ(g.gui->batches().size(), 3u) << "another layer, then another material";
    EXPECT_EQ(g.gui->batches()[2]->material, material);

    // A range is written over in place; the rest stays.
    g.patch(3, 12, 6, 3, 5.0f);
    EXPECT_EQ(g.tag_at(first, 5 * 36), 1.0f);
    EXPECT_EQ(g.tag_at(first, 6 * 36), 5.0f);
    EXPECT_EQ(g.tag_at(first, 9 * 36), 1.0f);
    // Growing and shrinking keep what lies below the new count.
    g.patch(3, 18, 12, 6, 6.0f);
    EXPECT_EQ(g.tag_at(first, 17 * 36), 6.0f);
    EXPECT_EQ(first.draw.primitive_count, 6u);
    g.patch(3, 9, 0, 0, 0.0f);
    EXPECT_EQ(first.vertices.size(), 9u * 36);
    EXPECT_EQ(g.tag_at(first, 8 * 36), 5.0f);
    EXPECT_EQ(first.draw.vertex_count, 9u);
    g.patch(3, 9, 6, 6, 7.0f);
    EXPECT_EQ(g.tag_at(first, 6 * 36), 5.0f) << "a range past the count is dropped whole";

    // Emptied, a batch stays, its bounds forgotten.
    EXPECT_GT(first.bounds.radius, 0.0f);
    g.patch(3, 0, 0, 0, 0.0f);
    EXPECT_EQ(first.draw.primitive_count, 0u);
    EXPECT_EQ(first.bounds.radius, 0.0f);
    EXPECT_EQ(g.gui->batches().size(), 3u);
}

TEST(RenderGui, ABatchIsUploadedInTheFramesItChangedOnly) {
    test::RecordingRenderDevice device;
    RenderResourceContext* resources = device.new_resource_context();
    RenderContext context(default_allocator());
    RenderCamera camera(CameraProjection{}, Matrix4x4::identity());
    camera.width = 640.0f, camera.height = 480.0f, camera.aspect = 640.0f / 480.0f;
    Gui g;
    auto frame = [&](u32 renders) {
        u32 before = g.gui->uploads();
        for (u32 i = 0; i < renders; ++i)
            g.gui->render(context, resources, camera, &device, nullptr, nullptr);
        g.gui->end_frame();
        return g.gui->uploads() - before;
    };
    // Every render of a frame in which the batch changed uploads it; later frames do not.
    g.patch(0, 6, 0, 6, 1.0f);
    EXPECT_EQ(frame(2), 2u);
    EXPECT_EQ(frame(1), 0u);
    // A change after the frame's last render is uploaded in the next frame.
    g.patch(0, 6, 0, 6, 2.0f);
    g.gui->render(context, resources, camera, &device, nullptr, nullptr);
    g.patch(0, 6, 0, 6, 3.0f);
    g.gui->end_frame();
    EXPECT_EQ(frame(1), 1u);
    EXPECT_EQ(frame(1), 0u);
    device.dispatch_resource_contexts(1, &resources);
    device.release_resource_context(resources);
}

TEST(RenderGui, AChangedBatchUploadsTheBytesPatchedSinceItsLastUpload) {
    test::RecordingRenderDevice device;
    RenderResourceContext* resources = device.new_resource_context();
    RenderContext context(default_allocator());
    RenderCamera camera(CameraProjection{}, Matrix4x4::identity());
    camera.width = 640.0f, camera.height = 480.0f, camera.aspect = 640.0f / 480.0f;
    constexpr u32 primitive = 6 * 36;
    struct Patch {
        u32 total, first, count;
    };
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        u64 bytes;
    };
    // Each case after a batch of 100 primitives was uploaded whole and then left alone a frame.
    const Case cases[] = {
        {"unchanged", {}, 0},
        {"one primitive", {{600, 300, 6}}, primitive},
        {"two far apart", {{600, 12, 6}, {600, 540, 6}}, 2 * primitive},
        {"two a primitive apart go as one", {{600, 12, 6}, {600, 24, 6}}, 3 * primitive},
        {"patched twice", {{600, 300, 6}, {600, 300, 6}}, primitive},
        {"rising order or not", {{600, 540, 6}, {600, 12, 6}, {600, 300, 6}}, 3 * primitive},
        {"shrunk below a range", {{600, 594, 6}, {300, 0, 0}}, 0},
        {"shrunk and grown back", {{300, 0, 0}, {600, 300, 6}}, primitive},
        {"grown past its buffer: whole", {{606, 600, 6}}, 606 * 36},
    };
    auto frame = [&](Gui& g) {
        u64 before = g.gui->uploaded_bytes();
        g.gui->render(context, resources, camera, &device, nullptr, nullptr);
        g.gui->end_frame();
        return g.gui->uploaded_bytes() - before;
    };
    for (const Case& c : cases) {
        Gui g;
        g.patch(0, 600, 0, 600, 1.0f);
        EXPECT_EQ(frame(g), 600u * 36) << c.what;
        EXPECT_EQ(frame(g), 0u) << c.what;
        for (const Patch& p : c.patches)
            g.patch(0, p.total, p.first, p.count, 2.0f);
        EXPECT_EQ(frame(g), c.bytes) << c.what;
        EXPECT_EQ(frame(g), 0u) << c.what << ": nothing left over";
    }

    // Every third primitive up to the 3073rd: 1025 ranges apart, one more than a batch keeps,
    // so the closest merge (here all of them, into one up to the end of the last).
    Gui many;
    many.patch(0, 21600, 0, 21600, 1.0f);
    frame(many);
    for (u32 p = 0; p <= 3072; p += 3)
        many.patch(0, 21600, p * 6, 6, 2.0f);
    EXPECT_EQ(frame(many), 3073u * primitive);
    device.dispatch_resource_contexts(1, &resources);
    device.release_resource_context(resources);
}

TEST(RenderGui, SortDepthsFollowTheLayerWithinZeroToOne) {
    struct Case {
        u8 screen;
        i32 layer;
        f32 depth;
    };
    const Case cases[] = {
        {1, 0, 0.1f}, {1, 4096, 0.0f}, {0, 0, 0.2f}, {1, 8192, 0.0f}, {0, -100000, 1.0f}};
    for (const Case& c : cases) {
        Gui g(c.screen);
        EXPECT_FLOAT_EQ(g.gui->batch(c.layer, nullptr)->sort_depth, c.depth)
            << int(c.screen) << " " << c.layer;
    }
}

TEST(RenderGui, DockingKeepsTheDistanceToTheGrownEdgeAndResourcesGoBack) {
    test::RecordingRenderDevice device;
    RenderResourceContext* resources = device.new_resource_context();
    RenderContext context(default_allocator());
    RenderCamera camera(CameraProjection{}, Matrix4x4::identity());
    camera.width = 1024.0f, camera.height = 768.0f, camera.aspect = 1024.0f / 768.0f;

    Gui g;
    g.settings.output_width = 824.0f;
    g.settings.output_height = 768.0f;
    g.settings.x = 10.0f;
    g.settings.dock_right = 1;
    g.gui->settings = g.settings;
    g.patch(0, 6, 0, 6, 1.0f);
    g.gui->render(context, resources, camera, &device, nullptr, nullptr);
    EXPECT_EQ(g.gui->settings.x, 210.0f);
    EXPECT_EQ(g.gui->settings.output_width, 1024.0f);
    EXPECT_EQ(g.gui->settings.y, 0.0f) << "not docked to the top";
    EXPECT_NE(g.gui->batches()[0]->stream.handle, no_render_handle);
    EXPECT_EQ(g.gui->batches()[0]->draw.resources.size(), 2u) << "its stream and the layout";

    g.gui->render(context, resources, camera, &device, nullptr, nullptr);
    EXPECT_EQ(g.gui->settings.x, 210.0f) << "once per change of the output";

    device.dispatch_resource_contexts(1, &resources);
    device.release_resource_context(resources);
    resources = device.new_resource_context();
    g.gui->release_resources(resources);
    device.take();
    device.dispatch_resource_contexts(1, &resources);
    EXPECT_EQ(device.calls_starting({"destroy"}).size(), 2u) << "the stream and the layout";
    EXPECT_EQ(g.gui->batches()[0]->stream.handle, no_render_handle);
    device.release_resource_context(resources);
}

} // namespace
} // namespace korvalin
