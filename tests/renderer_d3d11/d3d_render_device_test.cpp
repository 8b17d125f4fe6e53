// The render device over the graphics layer's recording double: the calls the device makes for
// initialisation, swap chains, presents, fullscreen and resolution changes, fences and caps, with
// faults the Vulkan back end cannot be made to show.
#include "foundation/text/id_hash.h"
#include "platform/window/desktop.h"
#include "renderer/core/render_settings.h"
#include "renderer/core/render_window.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/d3d11/render_device_settings.h"
#include "renderer/render_interface.h"
#include "renderer/resources/render_resource_context.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/doubles/recording_d3d11.h"
#include "tests/support/job_pool.h"
#include "tests/support/log_capture.h"
#include "tests/support/shown_render_window.h"
#include "tests/support/window_layer_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// A desktop whose first adapter has two 1920x1080 outputs side by side, the right one starting at
// x = 1920, and whose second adapter has none. Output indices in the tests follow this order: 0 is
// left, 1 is right.
window::Desktop two_outputs() {
    window::Desktop desktop;
    window::DisplayAdapter adapter{"first", {}};
    adapter.outputs.push_back({"left", {0, 0, 1920, 1080}, {{1920, 1080, 60, 1}}});
    adapter.outputs.push_back({"right", {1920, 0, 3840, 1080}, {{1920, 1080, 60, 1}}});
    desktop.adapters = {adapter, {"second", {}}};
    return desktop;
}

// Puts a recording backend and a made-up desktop under the device, so tests set faults on the
// backend and compare the calls it wrote down as text. The device is declared last and so
// destroyed first, while the backend and the message collector still exist.
class D3DDevice : public testing::Test {
protected:
    D3DDevice() {
        // The desktop is set by address, so desktop_ must live until the destructor takes the
        // pointer away again.
        window::set_desktop(&desktop_);
        backend.adapters = {{"first adapter"}, {"second adapter"}};
    }
    // This body runs before any member is destroyed, so the pointer is gone before desktop_ is;
    // device_ is then torn down with no desktop set.
    ~D3DDevice() override { window::set_desktop(nullptr); }

    // Made once the test has set the backend's faults; initialised with the settings.
    D3DRenderDevice& device(const RenderDeviceSettings& settings = {}) {
        // A second call replaces the device, and a reference returned by the first is then
        // dangling.
        device_ = std::make_unique<D3DRenderDevice>(nullptr);
        EXPECT_TRUE(device_->initialize(&settings));
        // Drops the calls made by initialisation, so a test sees only those it causes itself.
        backend.take();
        return *device_;
    }

    // Returns the matching calls and empties the whole record, other calls included. Tests that
    // need to look at the same record twice use backend.calls_starting for the first look, which
    // leaves it as it was.
    std::vector<std::string> calls(const std::string& prefix) {
        std::vector<std::string> found = backend.calls_starting(prefix);
        backend.take();
        return found;
    }

    window::Desktop desktop_ = two_outputs();
    test::D3D11Messages messages;
    test::RecordingD3D11 backend;
    std::unique_ptr<D3DRenderDevice> device_;
};

// With two adapters, index 7 is out of range: the device falls back to adapter 0 and logs it,
// while 0 and 1 are used as given without the message. Debug adds the flag 0x2.
TEST_F(D3DDevice, InitialisationChoosesTheAdapterAndAsksForFourLevels) {
    struct Case {
        i32 adapter_index;
        bool debug;
        const char* created;
        bool fallback_logged;
    };
    for (const Case& c : {Case{0, false, "create_device adapter=0 flags=0x0", false},
                          Case{1, true, "create_device adapter=1 flags=0x2", false},
                          Case{7, false, "create_device adapter=0 flags=0x0", true}}) {
        SCOPED_TRACE(c.adapter_index);
        test::LogCapture log;
        D3DRenderDevice device(nullptr);
        RenderDeviceSettings settings;
        settings.adapter_index = c.adapter_index;
        settings.debug = c.debug;
        EXPECT_TRUE(device.initialize(&settings));
        // The levels are asked for from the highest down, and the list is the same whatever the
        // adapter or debug setting.
        EXPECT_THAT(backend.calls_starting("create_device"),
                    ElementsAre(std::string(c.created) + " levels=b000,a100,a000,9300"));
        EXPECT_EQ(log.contains("adapter_index 7 names no adapter"), c.fallback_logged);
        EXPECT_EQ(device.device_feature_level(), d3d11::feature_level::level_11_0);
        // Emptied for each case, or the next one would find this case's create_device call as well
        // as its own.
        backend.take();
    }
}

TEST_F(D3DDevice, SwapChainsAreDescribedPresentedOnceAndFollowVsync) {
    D3DRenderDevice& d = device();
    test::ShownRenderWindow window(64, 48);
    EXPECT_EQ(d.create_swap_chain(&window, false), 0u);
    // The size comes from the 64x48 window; windowed=1 follows from passing false for fullscreen.
    EXPECT_THAT(calls("create_swap_chain"),
                ElementsAre("create_swap_chain 64x48 refresh=0/0 format=28 samples=1/0 "
                            "usage=0x30 buffers=2 windowed=1 effect=0 flags=0x2"));
    d.present(0);
    // Index 5 names no swap chain here, yet the next present of swap chain 0 changes from sync=0
    // to sync=1.
    d.set_vsync(5, true); // one flag serves every swap chain
    d.present(0);
    EXPECT_THAT(backend.calls_starting("present"), ElementsAre("present sync=0", "present sync=1"));
    EXPECT_NE(d.swap_chain(&window), nullptr);

    // The back buffer stands for the alias on its swap chain, at the window's size.
    auto* back_buffer = static_cast<RenderTarget*>(d.resolve_resource(d.back_buffer_alias(), 0));
    ASSERT_NE(back_buffer, nullptr);
    EXPECT_EQ(back_buffer->width, 64u);
    EXPECT_EQ(back_buffer->height, 48u);
    // The bits from render_handle_kind_shift upwards hold the kind of the handle, which is 1 for
    // the back buffer.
    EXPECT_EQ(back_buffer->handle >> render_handle_kind_shift, 1u);
}

TEST_F(D3DDevice, AnOccludedSwapChainClearsNothingAndOnlyTestsUntilItShowsAgain) {
    D3DRenderDevice& d = device();
    test::ShownRenderWindow window(64, 48);
    d.create_swap_chain(&window, false);
    auto* back_buffer = static_cast<RenderTarget*>(d.resolve_resource(d.back_buffer_alias(), 0));
    // Marked so that the first present has a clear to make; without one, the later check that no
    // clear happens would prove nothing.
    back_buffer->hint_needs_clearing = 1;
    d.present(0);
    // The record is read after a flush both here and in the occluded part, so the two are compared
    // at the same point. The pattern wants clear as a whole word, so longer call names beginning
    // with it do not match.
    d.device()->immediate().flush();
    EXPECT_THAT(backend.take(), testing::Contains(testing::ContainsRegex(" clear( |$)")));

    backend.occluded = true;
    // Only this present reaches the swap chain as a real one. It learns of the occlusion, and the
    // two after it merely test, which is why the count below is 1 for three calls.
    d.present(0); // shows nothing and says so
    d.present(0);
    d.present(0);
    EXPECT_TRUE(d.is_occluded(0));
    d.device()->immediate().flush();
    std::vector<std::string> occluded = backend.take();
    EXPECT_THAT(occluded, testing::Contains("present sync=0"));
    EXPECT_THAT(occluded, testing::Not(testing::Contains(testing::ContainsRegex(" clear( |$)"))));
    EXPECT_EQ(std::count(occluded.begin(), occluded.end(), "present sync=0"), 1);

    backend.occluded = false;
    // This call only ends the occluded state and shows no frame; the next one presents for real.
    // Two calls therefore leave a single present in the record.
    d.present(0); // the test finds the window shown again
    EXPECT_FALSE(d.is_occluded(0));
    d.present(0);
    EXPECT_THAT(backend.calls_starting("present"), ElementsAre("present sync=0"));
}

TEST_F(D3DDevice, IndicesStayStableAndAFailedSwapChainKeepsItsIndexWithoutOne) {
    D3DRenderDevice& d = device();
    test::ShownRenderWindow first(64, 48), second(64, 48), third(64, 48), fourth(64, 48);
    EXPECT_EQ(d.create_swap_chain(&first, false), 0u);
    EXPECT_EQ(d.create_swap_chain(&second, false), 1u);
    EXPECT_EQ(d.create_swap_chain(&third, false), 2u);
    // Destroying the middle swap chain leaves a gap at 1 and does not move the third down from 2.
    d.destroy_swap_chain(1);
    EXPECT_EQ(d.swap_chain(&second), nullptr);
    EXPECT_EQ(d.resolve_resource(d.back_buffer_alias(), 1), nullptr);

    test::LogCapture log;
    // The fault stays until it is set back below, so it would hit any swap chain made in between.
    backend.create_swap_chain_result = d3d11::e_fail;
    // The freed index 1 is handed out even though creation fails; the window then has an index but
    // no swap chain.
    EXPECT_EQ(d.create_swap_chain(&fourth, false), 1u);
    EXPECT_TRUE(log.contains("A swap chain could not be made"));
    EXPECT_EQ(d.swap_chain(&fourth), nullptr);
    EXPECT_TRUE(d.is_occluded(1)); // so the render interface draws no world into it
    // From here every call that names the failed swap chain or its window must do nothing, so the
    // record has to start empty and stay so.
    backend.take();
    d.present(1);
    d.resize_swap_chain(&fourth, 10, 10);
    d.set_fullscreen(&fourth, true, 0);
    d.set_resolution(&fourth, 10, 10);
    bool fullscreen = false;
    EXPECT_FALSE(d.fullscreen_state(fullscreen, &fourth));
    EXPECT_THAT(backend.take(), IsEmpty());

    // The failed entry still occupies index 1 and has to be destroyed before the index can be
    // given out again.
    d.destroy_swap_chain(1);
    backend.create_swap_chain_result = d3d11::s_ok;
    EXPECT_EQ(d.create_swap_chain(&fourth, false), 1u);
    EXPECT_NE(d.swap_chain(&fourth), nullptr);
}

TEST_F(D3DDevice, FullscreenCallsTheSwapChainOnlyWhenItsStateChanges) {
    RenderDeviceSettings settings;
    // The output used when a swap chain is created fullscreen; later calls to set_fullscreen name
    // their own.
    settings.fullscreen_output = 1;
    D3DRenderDevice& d = device(settings);
    test::ShownRenderWindow window(64, 48);
    d.create_swap_chain(&window, true);
    EXPECT_THAT(calls("set_fullscreen_state"), ElementsAre("set_fullscreen_state 1 output=1"));

    d.set_fullscreen(&window, true, 1); // already fullscreen there
    EXPECT_THAT(calls("set_fullscreen_state"), IsEmpty());
    // Moving to another output while already fullscreen counts as a change and calls the swap
    // chain again. Output 9 does not exist, so the two calls leave one line, for output 0.
    d.set_fullscreen(&window, true, 0);
    d.set_fullscreen(&window, true, 9); // no such output: the last one stays
    EXPECT_THAT(calls("set_fullscreen_state"), ElementsAre("set_fullscreen_state 1 output=0"));
    bool fullscreen = false;
    EXPECT_TRUE(d.fullscreen_state(fullscreen, &window));
    EXPECT_TRUE(fullscreen);

    // Leaving fullscreen passes no output, recorded as -1, and the second request finds nothing to
    // change.
    d.set_fullscreen(&window, false, 0);
    d.set_fullscreen(&window, false, 0);
    EXPECT_THAT(calls("set_fullscreen_state"), ElementsAre("set_fullscreen_state 0 output=-1"));
    EXPECT_TRUE(d.fullscreen_state(fullscreen, &window));
    EXPECT_FALSE(fullscreen);
    // The first adapter has outputs 0 and 1, so index 2 is just past the end and gives an empty
    // pointer.
    EXPECT_NE(d.output(1).get(), nullptr);
    EXPECT_EQ(d.output(2).get(), nullptr);
}

TEST_F(D3DDevice, AResolutionChangeRemakesTheBuffersOnlyWhenTheResizeFollows) {
    D3DRenderDevice& d = device();
    test::ShownRenderWindow window(64, 48);
    d.create_swap_chain(&window, false);
    // Half the back buffer's size, one copy per swap chain.
    SizedRenderTarget half;
    half.pixel_format = 0;
    // Depending on the back buffer's alias makes the size follow the swap chain: 64x48 gives
    // 32x24, and later 320x200 gives 160x100.
    half.dependency = d.back_buffer_alias();
    half.w_scale = half.h_scale = 0.5f;
    RenderResourceContext* context = d.new_resource_context();
    context->allocate(&half);
    d.dispatch_resource_contexts(1, &context);
    d.release_resource_context(context);
    auto* copy = static_cast<RenderTarget*>(d.resolve_resource(&half, 0));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->width, 32u);
    backend.take();

    test::LogCapture log;
    // Only the target is resized at this point; no buffer or texture is made until
    // resize_swap_chain is called.
    d.set_resolution(&window, 320, 200);
    EXPECT_THAT(backend.take(), ElementsAre("resize_target 320x200"));
    EXPECT_TRUE(log.contains("width: 320 height: 200 success: 1"));

    d.resize_swap_chain(&window, 320, 200);
    // Looked up without emptying the record, because the textures made by the same resize are
    // checked next.
    EXPECT_THAT(backend.calls_starting("resize_buffers"),
                ElementsAre("resize_buffers 2 320x200 format=28 flags=0x2"));
    // The swap chain's new buffer, then the copy sized after it.
    EXPECT_THAT(calls("create_texture_2d"),
                ElementsAre(testing::StartsWith("create_texture_2d 320x200 format=28"),
                            testing::StartsWith("create_texture_2d 160x100 format=27")));
    EXPECT_EQ(static_cast<RenderTarget*>(d.resolve_resource(d.back_buffer_alias(), 0))->width,
              320u);
    // The pointer was taken before the resize and is still good: the copy is remade in place, with
    // its width and height updated.
    EXPECT_EQ(copy->width, 160u);
    EXPECT_EQ(copy->height, 100u);

    // The sized target is local to the test while the device lives on in the fixture, so it is
    // released here.
    context = d.new_resource_context();
    context->release(&half);
    d.dispatch_resource_contexts(1, &context);
    d.release_resource_context(context);
}

TEST_F(D3DDevice, FenceWaitsEndWhenTheGpuPassesOrTheDeviceIsLost) {
    D3DRenderDevice& d = device();
    // The fence is not done at once, so the wait has to keep polling. Nothing is asserted
    // afterwards: returning at all is the result.
    backend.polls_before_done = 3;
    d.wait_gpu_fence(d.create_gpu_fence());

    test::LogCapture log;
    GpuFence* fence = d.create_gpu_fence();
    // The device is lost after the fence was made, so the fence will never be passed. The wait
    // must give up with a log message and not poll forever.
    backend.removed = true;
    d.wait_gpu_fence(fence);
    EXPECT_TRUE(log.contains("A GPU fence can no longer be passed"));
}

TEST_F(D3DDevice, CapsTakeTheFeatureLevelWhenEmptyAndTheStereoState) {
    D3DRenderDevice& d = device();
    struct Case {
        const char* level_before;
        const char* level_after;
    };
    // An empty level is filled in from the device, whereas a level already set is kept, even DX9_3
    // on a device that runs at 11_0.
    for (const Case& c : {Case{"", "DX11_0"}, Case{"DX9_3", "DX9_3"}}) {
        RenderSettings caps(default_allocator());
        caps.append(IdHash32("feature_level").id)->set_string(c.level_before, caps.allocator());
        // Starts as true so that the zero read below can only have been written by
        // fill_render_caps; the entry remains a bool.
        caps.append(IdHash32("nv_stereo").id)->set_bool(true);
        caps.sort();
        d.fill_render_caps(caps);
        EXPECT_STREQ(caps.find(IdHash32("feature_level").id)->text(), c.level_after);
        const RenderVariant* stereo = caps.find(IdHash32("nv_stereo").id);
        EXPECT_EQ(stereo->kind, u32(render_variant_bool));
        EXPECT_EQ(stereo->boolean, 0);
    }
    // Only entries already present are filled in: an empty set of caps stays empty.
    RenderSettings none(default_allocator());
    d.fill_render_caps(none);
    EXPECT_EQ(none.size(), 0u);

    EXPECT_STREQ(feature_level_name(0xA000), "DX10_0");
    // A value that is no known level gives an empty string and not a null pointer.
    EXPECT_STREQ(feature_level_name(0xA200), "");
}

TEST_F(D3DDevice, ACreationThatFailsAnswersFalseWithTheReason) {
    backend.create_device_result = d3d11::e_fail;
    // Made directly, because the fixture's device() expects initialisation to succeed.
    D3DRenderDevice d(nullptr);
    RenderDeviceSettings settings;
    EXPECT_FALSE(d.initialize(&settings));
    EXPECT_THAT(d.initialize_failure(), testing::HasSubstr("could not be created"));
    // Asking a device that was never created for a fence gives null instead of failing.
    EXPECT_EQ(d.create_gpu_fence(), nullptr);
}

using D3DDeviceDeathTest = D3DDevice;

TEST_F(D3DDeviceDeathTest, ALevelBelowTheMinimumEndsTheProcess) {
    // Level 9_3 is among the levels asked for at creation, so the refusal comes from the device's
    // own minimum. The adapter is set before the death statement, so the child process that runs
    // it starts with it.
    backend.adapters = {{"old adapter", d3d11::feature_level::level_9_3}};
    EXPECT_DEATH(
        {
            D3DRenderDevice d(nullptr);
            RenderDeviceSettings settings;
            d.initialize(&settings);
        },
        "Requires a graphics card that supports at least feature level: DX10_0");
}

// The device itself answers false when creation fails, as tested above; the render interface turns
// the same failure into the end of the process, with the adapter's name in the message.
TEST_F(D3DDeviceDeathTest, StartUpEndsWhenTheDeviceCannotBeMade) {
    backend.create_device_result = d3d11::e_fail;
    // The job pool is made inside the statement, so its threads belong to the child process that
    // dies and not to the one running the tests.
    EXPECT_DEATH(
        {
            test::JobPool pool(1);
            RenderServices services;
            services.jobs = &pool.jobs;
            services.threads = &pool.registry;
            RenderInterface render(services);
            RenderDeviceSettings settings;
            render.initialize_device(&settings);
        },
        "The graphics device could not be created on \"first adapter\"");
}

} // namespace
} // namespace korvalin
