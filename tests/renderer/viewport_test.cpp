/*
 * Follows a viewport from configuration text to its twin in the render world. Templates are loaded
 * by name into the render interface's resources, a Viewport is built from a template, and
 * registering it through the writer makes a RenderViewport twin once the pair is applied. The
 * tests check the loaded values, the separate target copies of each twin, and that a new rectangle
 * waits for the next apply.
 */
#include "foundation/memory/memory_globals.h"
#include "renderer/render_interface.h"
#include "renderer/resources/render_resource.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/world/render_world.h"
#include "renderer/world/viewport.h"
#include "script/script_type_tag.h"
#include "tests/support/compiled_config.h"
#include "tests/support/doubles/recording_render_device.h"
#include "tests/support/job_pool.h"
#include "tests/support/name_ids.h"
#include "tests/support/render_globals_scope.h"
#include "tests/support/render_world_pair.h"

#include <gtest/gtest.h>
#include <vector>

namespace korvalin {
namespace {

using test::id32;

// A render interface without rendering: it keeps the templates, and the global set is empty.
struct NullRenderer {
    // The services keep pointers into the pool, so the pool has to outlive the interface made from
    // them.
    static RenderServices services_of(test::JobPool& pool) {
        RenderServices services;
        services.rendering_enabled = false;
        services.jobs = &pool.jobs;
        services.threads = &pool.registry;
        return services;
    }
    // Declared before render: it is built first, because the services point into it, and destroyed
    // last.
    test::JobPool pool{1};
    RenderInterface render{services_of(pool)};
};

TEST(ViewportTemplates, LoadSortedByNameWithTheDebugTemplate) {
    NullRenderer null;
    RenderInterface& render = null.render;
    test::CompiledConfig config(R"(viewports = {
        default = { layer_config = "main"  output_rt = "back_buffer"  output_dst = "hdr"
                    ignore_screen_aspect = true }
        bare = { ignore_screen_aspect = 1 }
    })");
    for (int load = 0; load < 2; ++load) { // a second load replaces the first
        // Both passes load the same map, so the second must give the same answers again instead of
        // clashing with the names already there.
        render.resources().load_viewport_templates(config.root().get("viewports"));
        // The last name is not in the configuration: loading adds that template by itself.
        std::vector<u32> names = {id32("default"), id32("bare"), id32("velmor_debug")};
        for (u32 name : names)
            ASSERT_NE(render.resources().viewport_template(name), nullptr);
        // An unknown name gives null, not the default template.
        EXPECT_EQ(render.resources().viewport_template(id32("missing")), nullptr);

        // Looked up anew in each pass, since a load replaces the templates and a reference from
        // the pass before must not be kept.
        const ViewportView& main = render.resources().viewport_template(id32("default"))->view;
        EXPECT_EQ(main.layer_config, id32("main"));
        EXPECT_EQ(main.output_rt, id32("back_buffer"));
        EXPECT_EQ(main.output_dst, id32("hdr"));
        EXPECT_TRUE(main.ignore_screen_aspect);
        // The configuration names no width, so this is the default, the full width of the target.
        EXPECT_EQ(main.width, 1.0f);
        // Absent names are none; a non-bool flag is false.
        const ViewportView& bare = render.resources().viewport_template(id32("bare"))->view;
        EXPECT_EQ(bare.layer_config, 0u);
        EXPECT_EQ(bare.output_rt, 0u);
        EXPECT_FALSE(bare.ignore_screen_aspect);
        const ViewportView& debug =
            render.resources().viewport_template(id32("velmor_debug"))->view;
        EXPECT_EQ(debug.layer_config, id32("velmor_debug"));
        EXPECT_EQ(debug.output_rt, id32("back_buffer"));
        EXPECT_EQ(debug.output_dst, 0u);
    }
    // Release drops the added debug template along with the configured ones.
    render.resources().release_viewport_templates();
    EXPECT_EQ(render.resources().viewport_template(id32("velmor_debug")), nullptr);
}

TEST(Viewports, EachViewportOwnsCopiesOfItsTemplatesTargets) {
    test::RenderGlobalsScope globals;
    NullRenderer null;
    RenderInterface& render = null.render;
    test::CompiledConfig config(R"(viewports = {
        default = { resources = [
            { name = "hdr"  type = "render_target"  width = 16  height = 16 }
            { name = "half"  type = "render_target"  depends_on = "hdr"  w_scale = 0.5 } ] }
        bare = {}
    })");
    render.resources().load_viewport_templates(config.root().get("viewports"));
    ViewportTemplate& from = *render.resources().viewport_template(id32("default"));
    EXPECT_EQ(render.resources().viewport_template(id32("bare"))->resources.entries().size(), 0u);
    ASSERT_NE(from.resources.find(id32("half")), nullptr);
    // A template only describes its targets; the device resources come with each viewport's twin,
    // so the template's entry has no handle, before or after.
    EXPECT_EQ(from.resources.find(id32("hdr"))->handle, no_render_handle);

    test::RecordingRenderDevice device;
    RenderResourceContext* context = device.new_resource_context();
    test::RenderWorldPair pair;
    // Two viewports from one template, so that any sharing of a target between them would show.
    Viewport first(from, default_allocator()), second(from, default_allocator());
    first.register_with(pair.writer);
    second.register_with(pair.writer);
    // Applying with a resource context lets the new twins create their targets through it.
    pair.apply(context);
    // Goes from the viewport to its twin by handle, so it finds something only between the apply
    // that creates the twin and the one that destroys it.
    auto twin_of = [&](Viewport& viewport) {
        return static_cast<RenderViewport*>(pair.world.object_for_handle(viewport.link.handle));
    };
    const RenderResourceSet& mine = twin_of(first)->resources();
    const RenderResourceSet& theirs = twin_of(second)->resources();
    const RenderResource* hdr = mine.find(id32("hdr"));
    ASSERT_TRUE(hdr && theirs.find(id32("hdr")));
    EXPECT_NE(hdr->handle, no_render_handle);
    // Different handles mean that drawing into one viewport's "hdr" cannot touch the other's.
    EXPECT_NE(hdr->handle, theirs.find(id32("hdr"))->handle);
    EXPECT_EQ(from.resources.find(id32("hdr"))->handle, no_render_handle);
    // A sized target's copies are the device's, one per swap chain; each viewport's follows its
    // own source.
    auto* half = static_cast<const SizedRenderTarget*>(mine.find(id32("half")));
    ASSERT_NE(half, nullptr);
    EXPECT_NE(half, theirs.find(id32("half")));
    // Compared by pointer: the dependency must be the "hdr" of the same set, not the template's or
    // the second viewport's.
    EXPECT_EQ(half->dependency, hdr);
    // Destruction is queued as well and takes effect in the apply, which needs the context; that
    // is why the context is released only afterwards.
    RenderWorld::destroy_object(pair.writer, first.link.handle);
    RenderWorld::destroy_object(pair.writer, second.link.handle);
    pair.apply(context);
    device.release_resource_context(context);
    render.resources().release_viewport_templates();
}

TEST(Viewports, RectangleReachesTheTwinWithTheNextUpdate) {
    ViewportTemplate from(default_allocator());
    from.view.layer_config = id32("main");
    test::RenderWorldPair pair;
    Viewport viewport(from, default_allocator());
    EXPECT_EQ(viewport.tag, script_type_tag::viewport);
    // The handle value of a viewport that is not registered yet.
    EXPECT_EQ(viewport.link.handle, 0xFFFFFFFFu);
    viewport.set_rect(0.25f, 0, 1, 1); // before registration: kept, nothing written
    viewport.register_with(pair.writer);
    pair.apply();
    auto* twin = static_cast<RenderViewport*>(pair.world.object_for_handle(viewport.link.handle));
    ASSERT_NE(twin, nullptr);
    // The type is checked because object_for_handle returns a general object and the cast above
    // trusts the handle.
    EXPECT_EQ(twin->type_id, u32(render_type_viewport));
    EXPECT_EQ(twin->view().layer_config, id32("main"));
    EXPECT_EQ(twin->rect().x, 0.25f);
    EXPECT_EQ(twin->variable_bindings().size(), 0u);

    viewport.set_rect(0.5f, 0, 0.5f, 1);
    // The twin still shows the old rectangle: the change sits with the writer until the apply.
    EXPECT_EQ(twin->rect().x, 0.25f);
    pair.apply();
    // set_rect passes four values; the depth range 0 to 1 is filled in for the other two.
    RenderViewportRect rect = twin->rect();
    EXPECT_EQ(
        std::vector<f32>({rect.x, rect.y, rect.width, rect.height, rect.min_depth, rect.max_depth}),
        std::vector<f32>({0.5f, 0, 0.5f, 1, 0, 1}));
    // The target's aspect is scaled by the rectangle's own shape: 16/9 * 0.5 / 1 = 8/9.
    EXPECT_FLOAT_EQ(twin->aspect(16.0f / 9.0f), 8.0f / 9.0f);

    RenderWorld::destroy_object(pair.writer, viewport.link.handle);
    pair.apply();
    // The link still holds the old handle after destruction, and looking it up must give null.
    EXPECT_EQ(pair.world.object_for_handle(viewport.link.handle), nullptr);
}

} // namespace
} // namespace korvalin
