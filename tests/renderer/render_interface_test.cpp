#include "foundation/text/id_hash.h"
#include "renderer/core/state_reflection_writer.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_device.h"
#include "renderer/render_interface.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/world/render_world.h"
#include "tests/support/doubles/recording_render_device.h"
#include "tests/support/job_pool.h"
#include "tests/support/log_capture.h"
#include "tests/support/named_allocators.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

using Calls = std::vector<std::string>;

// A window that only counts what the renderer does to it.
class FakeWindow final : public RenderWindow {
public:
    window::WindowHandle handle() const override { return window::no_window; }
    bool is_main() const override { return false; }
    void take_focus() override { ++focus_taken; }
    void set_display(bool, i32, i32) override {}
    void pump_messages() override { ++pumps; }
    void set_resize_listener(WindowResizeListener* l) override { listener = l; }

    int focus_taken = 0;
    std::atomic<int> pumps{0};
    WindowResizeListener* listener = nullptr;
};

struct Renderer {
    explicit Renderer(bool rendering = true) {
        services.rendering_enabled = rendering;
        services.jobs = &pool.jobs;
        services.threads = &pool.registry;
        services.make_device = test::RecordingRenderDevice::make;
        services.make_device_user = &device;
        render = std::make_unique<RenderInterface>(services);
    }
    // The journal, without the context pool's own traffic.
    Calls calls() {
        Calls found;
        for (const std::string& call : device->take()) {
            if (call != "new_context" && call != "release_context" &&
                call != "new_resource_context" && call != "release_resource_context")
                found.push_back(call);
        }
        return found;
    }

    test::JobPool pool{1};
    RenderServices services;
    test::RecordingRenderDevice* device = nullptr;
    std::unique_ptr<RenderInterface> render;
};

TEST(RenderInterface, CommandsReachTheDeviceInTheOrderTheyWerePosted) {
    Renderer r;
    RenderDeviceSettings settings;
    FakeWindow first, second;
    r.render->initialize_device(&settings);
    EXPECT_EQ(r.render->add_window(&first, false), 0u);
    EXPECT_EQ(r.render->add_window(&second, true), 1u);
    EXPECT_EQ(second.focus_taken, 1);
    ASSERT_NE(first.listener, nullptr);
    first.listener->on_window_resized(first, 640, 480);
    r.render->begin_frame();
    r.render->present(0);
    r.render->end_frame();
    r.render->post_command(render_op_reserved_13, NoPayload{});
    r.render->post_command(render_op_set_fullscreen, SetFullscreenPayload{1, {}, 2, &first});
    r.render->post_command(render_op_set_resolution, WindowSizePayload{&first, 800, 600});
    r.render->post_command(render_op_reserved_24, NoPayload{});
    r.render->post_command(render_op_set_vsync, SetVsyncPayload{0, 1, {}});
    void* pixels = nullptr;
    RenderTarget target;
    r.render->post_command(render_op_read_texture, ReadTexturePayload{&target, nullptr, &pixels});
    r.render->post_command(render_op_write_texture, WriteTexturePayload{&target, nullptr});
    // Nothing stands for the back buffer while no swap chain is current: nothing to read.
    r.render->post_command(render_op_read_texture,
                           ReadTexturePayload{r.device->back_buffer_alias(), nullptr, &pixels});
    r.render->post_command(render_op_run_lookup_table, RunLookupTablePayload{IdHash32("lut").id});
    RenderContext* context = r.render->resources().new_render_context();
    r.render->resources().dispatch_render_context(context);
    r.render->resources().release_render_context(context);
    r.render->remove_window(&second, 1);
    EXPECT_EQ(second.listener, nullptr);
    r.render->flush();

    EXPECT_EQ(r.device->calls_starting({"new_context", "release_context"}),
              (Calls{"new_context", "release_context"}));
    EXPECT_EQ(r.calls(), (Calls{"initialize", "create_swap_chain 0", "dispatch_resource_contexts 1",
                                "create_swap_chain 1 fullscreen", "dispatch_resource_contexts 1",
                                "resize_swap_chain 640 480", "present 0", "clear_render_targets",
                                "set_fullscreen 1 2", "set_resolution 800 600", "set_vsync 0 1",
                                "read_texture 1", "write_texture", "dispatch 0 0", "dispatch 1 0",
                                "destroy_swap_chain 1", "dispatch_resource_contexts 1"}));
}

struct Counter {
    std::atomic<u32> calls{0};
    u32 last_opcode = 0;
    u64 last_payload = 0;
};

void count_call(void* data, u32 opcode, const void* payload) {
    auto* counter = static_cast<Counter*>(data);
    counter->last_opcode = opcode;
    std::memcpy(&counter->last_payload, payload, sizeof(u64));
    counter->calls.fetch_add(1);
}

TEST(RenderInterface, ACallbackRegisteredTwiceKeepsItsOpcodeAndFirstData) {
    Renderer r;
    Counter first, second;
    u32 opcode = r.render->register_render_callback(count_call, &first);
    EXPECT_EQ(opcode, u32(first_callback_opcode));
    EXPECT_EQ(r.render->register_render_callback(count_call, &second), opcode);

    r.render->post_command(opcode, u64(42));
    test::LogCapture log;
    // A number no callback was registered under is skipped, and later commands still run.
    r.render->post_command(opcode + 1, u64(7));
    r.render->post_command(opcode, u64(43));
    r.render->flush();
    EXPECT_EQ(first.calls.load(), 2u);
    EXPECT_EQ(second.calls.load(), 0u);
    EXPECT_EQ(first.last_opcode, opcode);
    EXPECT_EQ(first.last_payload, 43u);
    EXPECT_TRUE(log.contains("No render callback for opcode 27"));
}

TEST(RenderInterface, FencesReturnOnlyOnceTheRenderThreadHasPassedThem) {
    Renderer r;
    struct Side {
        Counter counter;
        u32 opcode;
        u32 mismatches = 0;
    };
    Side main_side, other_side;
    main_side.opcode = r.render->register_render_callback(count_call, &main_side.counter);
    auto count_other = [](void* data, u32 opcode, const void* payload) {
        count_call(data, opcode, payload);
    };
    other_side.opcode = r.render->register_render_callback(count_other, &other_side.counter);

    // Two threads post and wait on their own fences at once: each wait returns after the render
    // thread has run every command its thread posted before the fence.
    auto run = [&](Side& side) {
        for (u32 i = 1; i <= 200; ++i) {
            r.render->post_command(side.opcode, u64(i));
            r.render->wait_for_fence(r.render->insert_fence());
            if (side.counter.calls.load() != i)
                ++side.mismatches;
        }
    };
    std::thread other([&] { run(other_side); });
    run(main_side);
    other.join();
    EXPECT_EQ(main_side.mismatches, 0u);
    EXPECT_EQ(other_side.mismatches, 0u);
}

TEST(RenderInterface, FrameStackingBoundsHowFarTheGpuLags) {
    struct Case {
        i32 frames;
        Calls fences; // after four presents
    };
    const Case cases[] = {
        {-1, {}},
        // Every present waits for its own fence.
        {0,
         {"create_gpu_fence 1", "wait_gpu_fence 1", "create_gpu_fence 2", "wait_gpu_fence 2",
          "create_gpu_fence 3", "wait_gpu_fence 3", "create_gpu_fence 4", "wait_gpu_fence 4"}},
        // The third present waits for the first.
        {2,
         {"create_gpu_fence 1", "create_gpu_fence 2", "create_gpu_fence 3", "wait_gpu_fence 1",
          "create_gpu_fence 4", "wait_gpu_fence 2"}},
    };
    for (const Case& c : cases) {
        Renderer r;
        r.render->set_max_frame_stacking(c.frames);
        for (int i = 0; i < 4; ++i)
            r.render->present(0);
        r.render->flush();
        EXPECT_EQ(r.device->calls_starting({"create_gpu_fence", "wait_gpu_fence"}), c.fences)
            << c.frames;
    }
    // Changing the limit first waits for the fences still pending.
    Renderer r;
    r.render->set_max_frame_stacking(2);
    r.render->present(0);
    r.render->present(0);
    r.render->set_max_frame_stacking(-1);
    r.render->present(0);
    r.render->flush();
    EXPECT_EQ(r.device->calls_starting({"create_gpu_fence", "wait_gpu_fence"}),
              (Calls{"create_gpu_fence 1", "create_gpu_fence 2", "wait_gpu_fence 1",
                     "wait_gpu_fence 2"}));
}

TEST(RenderInterface, WithoutRenderingEverythingAnswersAtOnce) {
    Renderer r(false);
    FakeWindow window;
    EXPECT_EQ(r.device, nullptr); // the null device stands in
    EXPECT_EQ(r.render->thread_id(), 0u);
    EXPECT_EQ(r.render->add_window(&window, true), 0u);
    EXPECT_EQ(window.listener, nullptr);
    EXPECT_EQ(r.render->insert_fence(), 0);
    r.render->wait_for_fence(0);
    r.render->flush();
    EXPECT_EQ(r.render->resources().new_resource_context(), nullptr);
    u32 width = 0, height = 0;
    r.render->back_buffer_size(0, width, height);
    EXPECT_EQ(width, 1280u);
    EXPECT_EQ(height, 720u);
    bool fullscreen = true;
    EXPECT_FALSE(r.render->is_fullscreen(fullscreen, &window));
    EXPECT_FALSE(fullscreen);
    r.render->set_max_frame_stacking(1);
    r.render->begin_frame();
    r.render->present(0);
    r.render->end_frame();

    // A world without rendering drops its streams and goes at once.
    RenderWorld* world = nullptr;
    StateReflectionWriter* writer = nullptr;
    r.render->worlds().create_render_world(world, writer, 1, true);
    EXPECT_FALSE(writer->is_active());
    RenderWorldId id = r.render->worlds().register_world(world);
    r.render->worlds().update_render_world(id, 1.0f, 0.1f);
    r.render->worlds().unregister_world(id);
}

TEST(RenderInterface, ReadsOfRenderThreadStateComeAfterAFlush) {
    Renderer r;
    FakeWindow with_swap_chain, without;
    r.render->add_window(&with_swap_chain, false);
    u32 width = 0, height = 0;
    r.render->back_buffer_size(0, width, height);
    EXPECT_EQ(width, 1280u); // a back buffer of size zero
    EXPECT_EQ(height, 720u);
    r.device->back_buffer(0)->width = 640;
    r.device->back_buffer(0)->height = 360;
    r.render->back_buffer_size(0, width, height);
    EXPECT_EQ(width, 640u);
    EXPECT_EQ(height, 360u);

    r.device->fullscreen = true;
    bool fullscreen = false;
    EXPECT_TRUE(r.render->is_fullscreen(fullscreen, &with_swap_chain));
    EXPECT_TRUE(fullscreen);
    EXPECT_FALSE(r.render->is_fullscreen(fullscreen, &without));
    EXPECT_FALSE(fullscreen);
}

TEST(RenderInterface, ResourceContextsGoEightToACommandAndComeBackExecuted) {
    Renderer r;
    std::vector<RenderResourceContext*> contexts;
    for (int i = 0; i < 10; ++i)
        contexts.push_back(r.render->resources().new_resource_context());
    r.render->resources().dispatch_resource_contexts(u32(contexts.size()), contexts.data());
    for (RenderResourceContext* context : contexts)
        r.render->resources().wait_for_resource_context(context);
    // Contexts may come back as soon as their own command has run.
    EXPECT_EQ(r.device->calls_starting({"dispatch_resource_contexts"}),
              (Calls{"dispatch_resource_contexts 8", "dispatch_resource_contexts 2"}));
    EXPECT_EQ(r.device->calls_starting({"release_resource_context"}).size(), 10u);
    // A context never dispatched counts as executed.
    r.render->resources().wait_for_resource_context(r.render->resources().new_resource_context());
}

TEST(RenderInterface, WorldStreamsReachTheRenderSideUntilTheWorldGoes) {
    Renderer r;
    RenderWorld* active = nullptr;
    RenderWorld* inactive = nullptr;
    StateReflectionWriter* active_writer = nullptr;
    StateReflectionWriter* inactive_writer = nullptr;
    r.render->worlds().create_render_world(active, active_writer, 1, true);
    r.render->worlds().create_render_world(inactive, inactive_writer, 2, false);
    RenderWorldId active_id = r.render->worlds().register_world(active);
    RenderWorldId inactive_id = r.render->worlds().register_world(inactive);
    r.render->flush();
    // Each registration makes the world's debug lines (their vertex stream and format) in a
    // resource context of its own.
    EXPECT_EQ(r.calls(),
              (Calls{"dispatch_resource_contexts 1", "create_vertex_stream 0x05000000",
                     "create_vertex_declaration 0x09000001", "dispatch_resource_contexts 1",
                     "create_vertex_stream 0x05000002", "create_vertex_declaration 0x09000003"}));

    // One resource and one render context per update buffer in use, plus one.
    r.render->worlds().update_render_world(active_id, 1.5f, 0.25f);
    r.render->flush();
    EXPECT_EQ(r.calls(), (Calls{"dispatch_resource_contexts 2", "dispatch 2 0"}));
    EXPECT_EQ(active->render_time(), 1.5f);
    EXPECT_EQ(active->render_delta(), 0.25f);

    // An inactive world never posts: its stream goes straight back to the pool.
    StateReflectionStream* first = inactive_writer->stream();
    r.render->worlds().update_render_world(inactive_id, 1.0f, 1.0f);
    StateReflectionStream* second = inactive_writer->stream();
    EXPECT_NE(second, first);
    r.render->worlds().update_render_world(inactive_id, 2.0f, 1.0f);
    EXPECT_EQ(inactive_writer->stream(), first);
    r.render->worlds().render_world(inactive_id, 1, 2, 3, 0);
    r.render->flush();
    EXPECT_TRUE(r.calls().empty());

    // Rendering makes the swap chain current, even one that is occluded.
    r.render->worlds().render_world(active_id, 1, 2, 3, 0);
    r.device->occluded = 0;
    r.render->worlds().render_world(active_id, 1, 2, 3, 0);
    r.render->flush();
    EXPECT_EQ(r.calls(), (Calls{"swap_chain_changed 0", "swap_chain_changed 0"}));

    // Unregistering hands the last stream over before the render side is released.
    r.render->worlds().unregister_world(active_id);
    r.render->worlds().unregister_world(inactive_id);
    r.render->worlds().unregister_world(inactive_id); // no longer registered: nothing
    r.render->flush();
    // Unregistering gives the debug lines' resources back.
    EXPECT_EQ(r.calls(),
              (Calls{"dispatch_resource_contexts 2", "dispatch 2 0", "dispatch_resource_contexts 1",
                     "destroy_vertex_stream 0x05000000", "destroy_vertex_declaration 0x09000001",
                     "dispatch_resource_contexts 1", "destroy_vertex_stream 0x05000002",
                     "destroy_vertex_declaration 0x09000003"}));
}

// A window that holds the render thread until the thread that built the interface waits for it:
// only that wait pumps the window's messages, which opens the gate.
class RenderThreadGate final : public RenderWindow {
public:
    window::WindowHandle handle() const override { return window::no_window; }
    bool is_main() const override { return false; }
    void take_focus() override {}
    void set_display(bool, i32, i32) override {}
    void pump_messages() override {
        waits.fetch_add(1);
        open.set();
    }
    void set_resize_listener(WindowResizeListener*) override {}

    // The render callback that holds the render thread at the gate.
    static void hold(void* data, u32, const void*) {
        static_cast<RenderThreadGate*>(data)->open.wait();
    }

    Event open{true, false, "render thread gate"};
    std::atomic<u32> waits{0};
};

// The longest run of worlds whose GPU resources went back to the device (their vertex streams)
// with no GPU fence waited for in between.
u32 longest_release_run_without_gpu_wait(const Calls& calls) {
    u32 run = 0, longest = 0;
    for (const std::string& call : calls) {
        if (call.rfind("wait_gpu_fence", 0) == 0)
            run = 0;
        else if (call.rfind("destroy_vertex_stream", 0) == 0)
            longest = std::max(longest, ++run);
    }
    return longest;
}

// The render thread frees a released world's render side once it has run the commands before the
// release, which may read it, and the device frees its GPU memory once the GPU has passed the work
// that may use it. A caller that makes and releases worlds faster than that (a script looping
// within one frame) waits for the render thread once a few are pending, and the render thread
// waits for the GPU, so what they hold stays bounded; one released now and then waits for nothing.
TEST(RenderInterface, WorldsReleasedFasterThanTheRenderThreadFreesThemStayBounded) {
    Renderer r;
    RenderThreadGate gate;
    r.render->add_window(&gate, false);
    u32 hold = r.render->register_render_callback(RenderThreadGate::hold, &gate);
    gate.open.reset();
    gate.waits = 0;
    r.render->post_command(hold, u64(0));
    r.device->take();
    RenderWorlds& worlds = r.render->worlds();
    auto make_and_release = [&](u32 name) {
        RenderWorld* world = nullptr;
        StateReflectionWriter* writer = nullptr;
        worlds.create_render_world(world, writer, name, true);
        RenderWorldId id = worlds.register_world(world);
        worlds.update_render_world(id, 1.0f, 0.1f);
        worlds.unregister_world(id);
    };
    u32 before = test::allocators_named("RenderWorld");
    u32 most = 0;
    for (u32 i = 0; i < 40; ++i) {
        make_and_release(i);
        most = std::max(most, test::allocators_named("RenderWorld") - before);
        // The render thread runs only while it is waited for: it is held again each time.
        if (gate.waits.exchange(0) != 0) {
            gate.open.reset();
            r.render->post_command(hold, u64(0));
        }
    }
    EXPECT_LT(most, RenderWorlds::max_pending_releases);
    gate.open.set();
    r.render->flush();
    EXPECT_EQ(test::allocators_named("RenderWorld"), before);
    u32 longest = longest_release_run_without_gpu_wait(r.device->take());
    EXPECT_GT(longest, 0u);
    EXPECT_LE(longest, RenderWorlds::max_pending_releases);

    // One world a frame: a frame's present hands the GPU its work, nothing waits.
    for (u32 i = 0; i < 2 * RenderWorlds::max_pending_releases; ++i) {
        make_and_release(i);
        r.render->present(0);
        r.render->end_frame();
    }
    r.render->flush();
    EXPECT_TRUE(r.device->calls_starting({"wait_gpu_fence"}).empty());
    r.render->remove_window(&gate, 0);
}

TEST(RenderInterface, AWorldIdNamesOnlyTheWorldItWasHandedOutFor) {
    Renderer r;
    RenderWorlds& worlds = r.render->worlds();
    EXPECT_EQ(worlds.register_world(nullptr), RenderWorldId::none);
    RenderWorld* gone = nullptr;
    RenderWorld* listed = nullptr;
    StateReflectionWriter* gone_writer = nullptr;
    StateReflectionWriter* listed_writer = nullptr;
    worlds.create_render_world(gone, gone_writer, 1, true);
    RenderWorldId gone_id = worlds.register_world(gone);
    EXPECT_NE(gone_id, RenderWorldId::none);
    worlds.unregister_world(gone_id);
    // The list is empty again, yet the next world gets a new id: a stale one never reaches it.
    worlds.create_render_world(listed, listed_writer, 2, true);
    RenderWorldId listed_id = worlds.register_world(listed);
    EXPECT_NE(listed_id, gone_id);
    r.render->flush();
    r.calls();
    for (RenderWorldId stale : {gone_id, RenderWorldId::none}) {
        worlds.update_render_world(stale, 5.0f, 1.0f);
        worlds.render_world(stale, 1, 2, 3, 0);
        worlds.unregister_world(stale);
    }
    r.render->flush();
    EXPECT_TRUE(r.calls().empty());
    EXPECT_EQ(listed->render_time(), 0.0f);
    worlds.update_render_world(listed_id, 1.5f, 0.25f);
    r.render->flush();
    EXPECT_EQ(listed->render_time(), 1.5f);
    worlds.unregister_world(listed_id);
}

TEST(RenderInterface, TheRenderThreadRunsPoolTasksWhileIdle) {
    test::JobPool pool(0);
    RenderServices services;
    services.jobs = &pool.jobs;
    services.threads = &pool.registry;
    test::RecordingRenderDevice* device = nullptr;
    services.make_device = test::RecordingRenderDevice::make;
    services.make_device_user = &device;
    RenderInterface render(services);
    ASSERT_TRUE(pool.pool.register_current_thread(render.thread_id()));
    // The render thread goes idle again knowing it is a pool thread.
    render.flush();

    struct Ran {
        Event done{false, false, "ran"};
        u32 thread = 0;
    } ran;
    JobId job = pool.pool.new_job();
    TaskEntry task{[](TaskContext* context) {
                       auto* r = static_cast<Ran*>(context->data);
                       r->thread = os::current_thread_id();
                       r->done.set();
                   },
                   &ran, "on the render thread"};
    pool.pool.add_tasks(job, 1, &task, no_job, false);
    // No worker and a plain wait here: only the render thread can run it.
    ran.done.wait();
    EXPECT_EQ(ran.thread, render.thread_id());
    pool.pool.release_job(job);
    pool.pool.wait_job(job);
}

} // namespace
} // namespace korvalin
