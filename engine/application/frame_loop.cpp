// The frame loop: one call of Application::frame runs one frame of the whole engine.
#include "application/application.h"

#include "application/script/application_script.h"
#include "application/win32/window.h"
#include "foundation/console.h"
#include "foundation/memory/memory_report.h"
#include "input/input_manager.h"
#include "renderer/render_interface.h"
#include "resource/resource_manager.h"
#include "script/save_system.h"
#include "sound/sound_system.h"

#include <cstdio>

namespace korvalin {

void Application::run() {
    init();
    while (frame()) {
    }
}

f64 Application::timer_elapsed_seconds(u64& tick) {
    u64 now = machine_.counter(timer_affinity_mask_);
    f64 seconds = f64(now - tick) / f64(machine_.counter_frequency());
    tick = now;
    return seconds;
}

void Application::pump_windows() {
    for (Window* window : windows_)
        window->pump_messages();
    if (services_.main_window && services_.main_window->is_closing())
        quit_ = true;
}

bool Application::frame() {
    // A pumped application only keeps its windows alive until it is asked for a step.
    if (options_.pumped && !step_requested_) {
        pump_windows();
        if (!step_requested_)
            machine_.sleep_milliseconds(1);
        // Without a window nothing else could end the run.
        if (console_quit_requested())
            quit_ = true;
        return !quit_;
    }

    step_requested_ = false;
    pump_windows();
    frame_time_ = f32(timer_elapsed_seconds(tick_));
    // The slept time is measured, not assumed: the frame ends once it has lasted 1 / cap.
    while (time_step_policy_.throttle != 0) {
        f32 remaining = 1.0f / f32(time_step_policy_.throttle) - frame_time_;
        if (!(remaining > 0.0f))
            break;
        machine_.sleep_milliseconds(u32(remaining * 1000.0f));
        frame_time_ += f32(timer_elapsed_seconds(tick_));
    }
    total_time_ += frame_time_;
    game_dt_ = time_step_policy_.step(frame_time_);

    save_system_update();
    services_.input->update(game_dt_);
    services_.game->update(game_dt_);
    unload_packages_no_longer_used();
    // Sound plays in real time, whatever the game's step. A device paced by the frames (a WAV
    // file) plays each frame as lasting 1 / the frame-rate cap when there is one, so that what
    // it holds does not change with how long the frames took.
    if (services_.sound_system) {
        bool nominal = time_step_policy_.throttle != 0 && services_.sound_system->paced_by_frames();
        services_.sound_system->update(nominal ? 1.0f / f32(time_step_policy_.throttle)
                                               : frame_time_);
    }
    services_.resource_manager->update();

    services_.render_interface->begin_frame();
    services_.game->render();
    for (u32 id : window_render_ids_)
        services_.render_interface->present(id);
    services_.render_interface->end_frame();
    // The main thread records frame N while the render thread runs frame N - 1, never further.
    if (fence_ != -1)
        services_.render_interface->wait_for_fence(fence_);
    fence_ = services_.render_interface->insert_fence();

    if (console_quit_requested())
        quit_ = true;
    if (services_.main_window && services_.main_window->is_closing())
        quit_ = true;
    services_.resource_manager->poll();
    if (memory_report_interval_ > 0.0 && total_time_ >= next_memory_report_) {
        char when[32];
        std::snprintf(when, sizeof when, "after %.0f s", total_time_);
        log_memory_report(when);
        next_memory_report_ += memory_report_interval_;
    }
    return !quit_;
}

} // namespace korvalin
