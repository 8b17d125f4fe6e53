// The render-side gui: batches by layer and material, primitives replaced in place or moved,
// the end-of-frame reset, docking and sort depths, and the GPU resources it gives back.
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
    void set(u32 id, i32 layer, u32 count, f32 tag, RenderMaterial* material = nullptr) {
        std::vector<GuiVertex> v = vertices(count, tag);
        gui->set_primitive(id, layer, count, v.data(), material);
    }
    f32 tag_at(const GuiBatch& batch, u32 offset) const {
        GuiVertex v;
        std::memcpy(&v, batch.vertices.data() + offset, sizeof v);
        return v.position[0];
    }

    GuiSettings settings;
    std::unique_ptr<RenderGui> gui;
};

TEST(RenderGui, PrimitivesGatherInBatchesByLayerAndMaterial) {
    Gui g;
    g.set(0, 3, 6, 1.0f);
    g.set(1, 3, 6, 2.0f);
    ASSERT_EQ(g.gui->batches().size(), 1u);
    const GuiBatch& first = *g.gui->batches()[0];
    EXPECT_EQ(first.draw.vertex_count, 12u);
    EXPECT_EQ(first.draw.primitive_count, 4u);
    EXPECT_EQ(first.stream.vertex_count, 12u);
    EXPECT_EQ(first.vertices.size(), 12u * 36);
    auto* material = reinterpret_cast<RenderMaterial*>(uintptr_t(0x1000));
    g.set(2, 4, 3, 3.0f);
    g.set(3, 3, 3, 4.0f, material);
    EXPECT_EQ(g.gui->batches().size(), 3u) << "another layer, then another material";
    EXPECT_EQ(g.gui->batches()[2]->material, material);

    // The same size, layer and material: written over in place.
    g.set(0, 3, 6, 5.0f);
    EXPECT_EQ(g.gui->primitive(0)->offset, 0u);
    EXPECT_EQ(g.tag_at(first, 0), 5.0f);

    // Another size: the primitive leaves, those behind it move down by its old size.
    g.set(0, 3, 3, 6.0f);
    EXPECT_EQ(g.gui->primitive(1)->offset, 0u);
    EXPECT_EQ(g.tag_at(first, 0), 2.0f);
    EXPECT_EQ(g.gui->primitive(0)->offset, 6u * 36);
    EXPECT_EQ(first.draw.vertex_count, 9u);
    EXPECT_EQ(first.draw.primitive_count, 3u);

    // Another layer: it moves to that layer's batch.
    g.set(1, 4, 6, 7.0f);
    EXPECT_EQ(g.gui->primitive(1)->batch, g.gui->batches()[1]);
    EXPECT_EQ(g.gui->primitive(0)->offset, 0u);
    EXPECT_EQ(first.draw.vertex_count, 3u);

    // Removing the last primitive of a batch keeps the batch, empty.
    g.set(0, 3, 0, 0.0f);
    EXPECT_EQ(g.gui->primitive(0), nullptr);
    EXPECT_EQ(g.gui->batches().size(), 3u);
    EXPECT_EQ(first.draw.primitive_count, 0u);
    EXPECT_EQ(first.ids.size(), 0u);
    g.set(9, 3, 0, 0.0f); // removing what is not there does nothing
    EXPECT_EQ(g.gui->batches().size(), 3u);
}

TEST(RenderGui, TheEndOfFrameResetEmptiesImmediateGuisOnly) {
    for (u8 immediate : {0, 1}) {
        Gui g(1, immediate);
        g.set(0, 0, 6, 1.0f);
        g.gui->reset_batches();
        const GuiBatch& batch = *g.gui->batches()[0];
        EXPECT_EQ(batch.draw.primitive_count, immediate ? 0u : 2u);
        EXPECT_EQ(g.gui->primitive(0) == nullptr, immediate == 1);
        EXPECT_EQ(g.gui->batches().size(), 1u) << "batches stay";
        if (immediate) {
            EXPECT_EQ(batch.bounds.radius, 0.0f);
            g.set(1, 0, 6, 2.0f);
            EXPECT_EQ(g.gui->batches().size(), 1u);
            EXPECT_EQ(batch.draw.vertex_count, 6u);
        }
    }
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
    g.set(0, 0, 6, 1.0f);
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
