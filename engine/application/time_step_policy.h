// TimeStepPolicy: turns the measured duration of a frame into the step the game advances by
// (clamping, smoothing over a history with outliers dropped, debt payback, easing, fixed steps,
// one-off jumps), and holds the frame-rate cap the frame loop applies.
//
// Owned by the Application; main thread only. Nothing fails: settings that would overrun the
// history or divide by zero are brought into range (frames 1..32, outliers at most
// (frames - 1) / 2, a fixed frequency of 0 means variable steps).
#pragma once

#include "foundation/types.h"

namespace korvalin {

class TimeStepPolicy {
public:
    static constexpr u32 history_slots = 32;

    TimeStepPolicy() = default;

    // Forgets the history, the debt, the accumulator and the previous step.
    void reset();
    // One frame's step from the measured frame time; also kept in last_step.
    f32 step(f32 measured);

    // The words of Application.set_time_step_policy.
    void set_variable() { fixed = 0; }
    void set_fixed(u32 steps_per_second);
    void set_throttle(u32 frames_per_second) { throttle = frames_per_second; }
    void set_smoothing(u32 frames, i32 outliers, f32 factor);
    void set_no_smoothing() { smoothing = false; }
    void set_debt_payback(u32 frames) { debt_payback_frames = frames; }
    void set_external_step_range(f32 min, f32 max);
    void set_external_multiplier(f32 multiplier) { external_multiplier = multiplier; }
    void set_system_step_range(f32 min, f32 max);
    void add_jump(f32 seconds) { jump += seconds; }

    u32 fixed = 0;
    u32 frequency = 0;
    u32 throttle = 0;
    bool smoothing = true;
    u32 smoothing_frames = 11;
    i32 smoothing_outliers = 2;
    f32 smoothing_factor = 0.1f;
    u32 debt_payback_frames = 0;
    f32 external_step_min = 0.0f;
    f32 external_step_max = 0.2f;
    f32 external_multiplier = 1.0f;
    f32 system_step_min = 0.0f;
    f32 system_step_max = 0.2f;
    u32 history_count = 0;
    u32 history_index = 0;
    f32 history[history_slots] = {};
    f32 debt = 0.0f;
    f32 accumulator = 0.0f;
    f32 previous_step = 0.0f;
    f32 last_step = 0.0f;
    u32 fixed_step_count = 0;
    f32 fixed_step_fraction = 0.0f;
    f32 jump = 0.0f;
};

} // namespace korvalin
