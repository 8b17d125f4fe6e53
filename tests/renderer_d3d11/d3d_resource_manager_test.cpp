// The resource manager over the graphics layer's recording double: how handles map to pool
// entries, how resource command streams are executed, and what update and copy do with handles
// that name nothing of theirs.
#include "renderer/d3d11/d3d_render_context_executor.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/d3d11/d3d_resource_manager.h"
#include "renderer/d3d11/render_device_settings.h"
#include "renderer/resources/render_resource_context.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/doubles/recording_d3d11.h"
#include "tests/support/log_capture.h"
#include "tests/support/textured_draws.h"
#include "tests/support/window_layer_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace korvalin {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

using test::render_handle;

// Each test gets its own device, initialised over the recording double. Tests change resources
// through the manager, run copies and clears through the executor's immediate context, and judge
// the result by the words the double recorded.
class D3DResources : public testing::Test {
protected:
    // Failures here use EXPECT because the fatal ASSERT macros return from the function, which a
    // constructor does not allow.
    D3DResources() {
        device_ = std::make_unique<D3DRenderDevice>(nullptr);
        RenderDeviceSettings settings;
        EXPECT_TRUE(device_->initialize(&settings));
        // Initialising the device records calls of its own; dropping them leaves a test with
        // nothing but what it caused itself.
        backend.take();
    }

    D3DResourceManager& manager() { return device_->resource_manager(); }
    D3DRenderContextExecutor& executor() { return *device_->executor(); }

    // Creates the target directly in the manager, without a resource context, so the test picks
    // the slot itself. The returned description carries the handle that later lookups need.
    RenderTarget target(u32 slot) {
        RenderTarget made;
        made.pixel_format = 0;
        made.width = 8;
        made.height = 8;
        made.handle = render_handle(render_resource_render_target, slot);
        manager().create(made);
        return made;
    }

    // Sends the immediate context's work to the double and returns what it executed.
    std::string executed() {
        // Work on the immediate context reaches the record only with the flush, and the lines must
        // be read before take() empties it. A second call therefore returns only what was done
        // since the first.
        device_->device()->immediate().flush();
        std::vector<std::string> lines = backend.calls_starting("execute");
        backend.take();
        std::string all;
        for (const std::string& line : lines)
            all += line + "\n";
        return all;
    }

    test::D3D11Messages messages;
    test::RecordingD3D11 backend;
    // Declared last so that it is destroyed first: the device still has the double and the message
    // list while it shuts down.
    std::unique_ptr<D3DRenderDevice> device_;
};

// Two numberings are kept apart here: the slot in a handle indexes one map shared by the kinds,
// and the map leads to an index within the pool of that kind.
TEST_F(D3DResources, SlotsGrowTheMapAndPoolsReuseTheIndexFreedLast) {
    D3DResourceManager& m = manager();
    RenderConstantBuffer buffer;
    buffer.size = 64;
    buffer.handle = render_handle(render_resource_constant_buffer, 9);
    m.create(buffer);
    // The map reaches just far enough for the highest slot used: slot 9 gives 10 entries, slot
    // 1000 gives 1001.
    EXPECT_EQ(m.slot_count(), 10u);
    buffer.handle = render_handle(render_resource_constant_buffer, 1000);
    m.create(buffer);
    EXPECT_EQ(m.slot_count(), 1001u);
    ASSERT_NE(m.constant_buffer(buffer.handle), nullptr);
    EXPECT_EQ(m.constant_buffer(buffer.handle)->byte_size, 64u);

    RenderVertexStream stream;
    for (u32 slot : {1u, 2u}) {
        stream.handle = render_handle(render_resource_vertex_stream, slot);
        m.create(stream);
    }
    // Pool indices start at 0 for each kind, so the two constant buffers made above do not shift
    // those of the streams.
    EXPECT_EQ(m.pool_index(render_handle(render_resource_vertex_stream, 1)), 0u);
    EXPECT_EQ(m.pool_index(render_handle(render_resource_vertex_stream, 2)), 1u);
    // Index 0 is freed first and index 1 second. The free list hands back the last one first, so
    // slot 3 gets index 1 and slot 4 gets index 0.
    m.destroy(render_resource_vertex_stream, render_handle(render_resource_vertex_stream, 1));
    m.destroy(render_resource_vertex_stream, render_handle(render_resource_vertex_stream, 2));
    EXPECT_EQ(m.pool_index(render_handle(render_resource_vertex_stream, 1)),
              D3DResourceManager::no_index);
    stream.handle = render_handle(render_resource_vertex_stream, 3);
    m.create(stream);
    stream.handle = render_handle(render_resource_vertex_stream, 4);
    m.create(stream);
    EXPECT_EQ(m.pool_index(render_handle(render_resource_vertex_stream, 3)), 1u);
    EXPECT_EQ(m.pool_index(render_handle(render_resource_vertex_stream, 4)), 0u);

    // Destroys that name nothing change nothing.
    m.destroy(render_resource_vertex_stream, no_render_handle);
    // Slot 2 was destroyed before and its old index 1 now belongs to slot 3. Freeing it twice
    // would let two streams share one entry.
    m.destroy(render_resource_vertex_stream, render_handle(render_resource_vertex_stream, 2));
    // Slot 5000 lies past the map's 1001 entries; a destroy must neither read there nor grow the
    // map.
    m.destroy(render_resource_vertex_stream, render_handle(render_resource_vertex_stream, 5000));
    EXPECT_EQ(m.slot_count(), 1001u);
    EXPECT_EQ(m.pool_index(render_handle(render_resource_vertex_stream, 3)), 1u);
    EXPECT_EQ(m.pool_index(render_handle(render_resource_vertex_stream, 4)), 0u);
}

TEST_F(D3DResources, ACreateForALiveSlotReleasesTheOldEntryFirst) {
    D3DResourceManager& m = manager();
    test::LogCapture log;
    RenderTarget first = target(3);
    RenderVertexStream stream;
    // The same slot number with another kind: the kinds share the slot map, so the stream takes
    // the place of the target.
    stream.handle = render_handle(render_resource_vertex_stream, 3);
    m.create(stream);
    EXPECT_TRUE(log.contains("slot 3 is still live"));
    EXPECT_EQ(m.render_target(&first), nullptr);
    EXPECT_NE(m.stream(stream.handle), nullptr);
    // The target's pool index went back to its free list and is taken again.
    RenderTarget second = target(4);
    // Had the index leaked when slot 3 was taken over, this target would have got index 1.
    EXPECT_EQ(m.pool_index(second.handle), 0u);
}

TEST_F(D3DResources, ExecutingAStreamSkipsUnknownOpcodesAndGoesOn) {
    RenderResourceContext* context = device_->new_resource_context();
    u32 junk[2] = {7, 7};
    // The two unknown records stand ahead of the real ones, so the creates below are reached only
    // if the reader steps over each payload by its recorded size.
    context->commands().write_record(16, junk, sizeof junk, 8);
    context->commands().write_record(200, junk, sizeof junk, 8);
    RenderConstantBuffer buffer;
    buffer.size = 16;
    context->allocate(&buffer);
    RenderVertexDeclaration declaration;
    declaration.channel_count = 1;
    context->allocate(&declaration);
    device_->dispatch_resource_contexts(1, &context);

    ASSERT_NE(manager().constant_buffer(buffer.handle), nullptr);
    EXPECT_EQ(manager().constant_buffer(buffer.handle)->byte_size, 16u);
    ASSERT_NE(manager().vertex_declaration(declaration.handle), nullptr);
    EXPECT_EQ(manager().vertex_declaration(declaration.handle)->described, 1);

    // Releases are commands too: they take effect with the next dispatch, which has to come before
    // the context is given back.
    context->release(&buffer);
    context->release(&declaration);
    device_->dispatch_resource_contexts(1, &context);
    device_->release_resource_context(context);
    // Slot 0 is the executor's instance buffer; the two made here had 1 and 2.
    EXPECT_EQ(manager().slot_count(), 3u);
    EXPECT_EQ(manager().pool_index(render_handle(render_resource_constant_buffer, 1)),
              D3DResourceManager::no_index);
}

TEST_F(D3DResources, CopiesRunBetweenEntriesOfTheDestinationsPoolOnly) {
    D3DResourceManager& m = manager();
    RenderTarget a = target(1);
    RenderTarget b = target(2);
    RenderVertexStream stream;
    stream.handle = render_handle(render_resource_vertex_stream, 4);
    m.create(stream);
    // Clears out whatever creating the targets recorded, so that the next call shows the copy
    // alone.
    executed();
    D3DRenderContextExecutor& run = executor();

    m.copy(run, a.handle, b.handle, nullptr);
    EXPECT_THAT(executed(), HasSubstr("copy_region"));

    struct Case {
        const char* name;
        u32 destination;
        u32 source;
        const char* logged; // null: nothing is logged
    };
    // Slots 1, 2 and 4 are in use, so slot 3 is inside the map but empty, slot 500 is outside it,
    // and slot 4 holds the vertex stream. Each bad source thus fails at a different check.
    const Case cases[] = {
        {"vertex-stream destination", stream.handle, a.handle, nullptr},
        {"no destination", no_render_handle, a.handle, nullptr},
        {"no source", a.handle, no_render_handle, "without a handle"},
        {"source beyond the map", a.handle, render_handle(1, 500), "beyond the slot map"},
        {"unmapped source", a.handle, render_handle(1, 3), "names no live resource"},
        {"source of another pool", a.handle, render_handle(1, 4), "of another kind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so a message from an earlier case cannot satisfy a later
        // one.
        test::LogCapture log;
        m.copy(run, c.destination, c.source, nullptr);
        EXPECT_THAT(executed(), testing::Not(HasSubstr("copy_region")));
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
}

TEST_F(D3DResources, UpdatesNamingNoEntryOfTheirKindAreLoggedAndDropped) {
    D3DResourceManager& m = manager();
    RenderTarget a = target(2);
    D3DRenderContextExecutor& run = executor();
    RenderConstantBuffer buffer;
    buffer.size = 16;
    // Sixteen bytes, matching the buffer's size, so the handle is the only thing wrong with each
    // update.
    const float data[4] = {};
    struct Case {
        u32 handle;
        const char* logged;
    };
    // The last case keeps the slot of the live target and swaps the kind for 4: slot 2 becomes
    // 0x04000002. The slot is found, but what it holds does not match the kind asked for.
    for (const Case& c :
         {Case{no_render_handle, "without a handle"},
          Case{render_handle(4, 77), "beyond the slot map"},
          Case{render_handle(4, 1), "names no live resource"},
          Case{(a.handle & render_handle_slot_mask) | 4u << 24, "of another kind"}}) {
        SCOPED_TRACE(c.logged);
        test::LogCapture log;
        buffer.handle = c.handle;
        m.update(run, buffer, data);
        EXPECT_TRUE(log.contains(c.logged));
    }
    // The mismatched update named this target's slot and must leave the target in place.
    EXPECT_NE(m.render_target(&a), nullptr);
}

// The words of the executed streams, e.g. "clear_depth(3,1,0)", "clear" or "clear_uav(1,1,1,1)".
std::vector<std::string> words(const std::string& lines) {
    std::vector<std::string> out;
    std::string word;
    // The added space ends the last word, which would otherwise be lost. A line "execute
    // clear_state clear" gives "clear_state" and "clear"; arguments stay with their word because
    // they are separated by commas, not spaces.
    for (char c : lines + " ") {
        if (c == ' ' || c == '\n') {
            if (!word.empty() && word != "execute")
                out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

TEST_F(D3DResources, TargetsAreClearedWhenMadeAndAfterAPresentAsTheyAsk) {
    // Shared targets (made for every swap chain): depth, hinted colour, plain colour, and a
    // hinted buffer target, which has only an unordered-access view.
    RenderTarget depth, hinted, plain, buffer;
    depth.pixel_format = 3;
    hinted.pixel_format = plain.pixel_format = 0;
    buffer.pixel_format = 12;
    // Only these two ask for a clear after a present; the plain colour target does not.
    hinted.hint_needs_clearing = buffer.hint_needs_clearing = 1;
    hinted.clear_colour[0] = 0.5f;
    for (RenderTarget* target : {&depth, &hinted, &plain, &buffer})
        target->width = target->height = 8;
    RenderResourceContext* context = device_->new_resource_context();
    for (RenderTarget* target : {&depth, &hinted, &plain, &buffer})
        context->allocate(target);
    device_->dispatch_resource_contexts(1, &context);
    // After the executor's reset, new targets start cleared: depth to the far plane, colour to
    // transparent black.
    std::vector<std::string> made = words(executed());
    // Must stop the test when it fails, since the range below starts three words before the end.
    ASSERT_GE(made.size(), 3u);
    EXPECT_EQ(made.front(), "clear_state");
    // Four targets but three clears: the buffer target has no view that these clears could use, so
    // it adds no word here.
    EXPECT_THAT(std::vector<std::string>(made.end() - 3, made.end()),
                ElementsAre("clear_depth(3,1,0)", "clear", "clear"));

    // Now the plain target drops out for want of the hint, and the buffer target is cleared
    // through its unordered-access view. The words come in the order the targets were allocated.
    manager().clear_render_targets(device_->device()->immediate(), -1);
    EXPECT_THAT(words(executed()),
                ElementsAre("clear_depth(3,1,0)", "clear", "clear_uav(1,1,1,1)"));

    for (RenderTarget* target : {&depth, &hinted, &plain, &buffer})
        context->release(target);
    device_->dispatch_resource_contexts(1, &context);
    device_->release_resource_context(context);
}

} // namespace
} // namespace korvalin
