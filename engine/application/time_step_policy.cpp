/*
 * Turns a measured frame time into a step in one pass: clamp and scale, average, add a share of
 * the debt, ease towards the previous step, clamp again and, if asked, cut into whole fixed steps.
 * The history, debt, accumulator, previous step and pending jump carry over between calls, so the
 * result depends on the calls before it.
 */
#include "application/time_step_policy.h"

#include <algorithm>

namespace korvalin {

namespace {

// Written so that a value that is not a number falls to the minimum.
f32 clamp_step(f32 value, f32 min, f32 max) {
    if (value > max)
        return max;
    if (!(value >= min))
        return min;
    return value;
}

} // namespace

void TimeStepPolicy::reset() {
    history_count = 0;
    history_index = 0;
    debt = 0.0f;
    accumulator = 0.0f;
    previous_step = 0.0f;
}

void TimeStepPolicy::set_fixed(u32 steps_per_second) {
    fixed = 1;
    frequency = steps_per_second;
}

void TimeStepPolicy::set_smoothing(u32 frames, i32 outliers, f32 factor) {
    smoothing = true;
    // The history has 32 slots and the average needs at least one sample left between the
    // dropped ends.
    smoothing_frames = std::clamp<u32>(frames, 1, history_slots);
    // With 11 frames at most (11 - 1) / 2 = 5 samples go from each end, which leaves one to
    // average.
    smoothing_outliers = std::clamp<i32>(outliers, 0, i32(smoothing_frames - 1) / 2);
    smoothing_factor = factor;
    if (history_count > smoothing_frames)
        history_count = smoothing_frames;
    if (history_index >= smoothing_frames)
        history_index = 0;
}

void TimeStepPolicy::set_external_step_range(f32 min, f32 max) {
    external_step_min = min;
    external_step_max = max;
}

void TimeStepPolicy::set_system_step_range(f32 min, f32 max) {
    system_step_min = min;
    system_step_max = max;
}

f32 TimeStepPolicy::step(f32 measured) {
    f32 a = clamp_step(measured, external_step_min, external_step_max) * external_multiplier;

    f32 b = a;
    if (smoothing) {
        if (history_count < smoothing_frames) {
            history[history_count++] = a;
        } else {
            history_index = (history_index + 1) % smoothing_frames;
            history[history_index] = a;
        }
        if (history_count >= smoothing_frames) {
            f32 sorted[history_slots];
            std::copy(history, history + smoothing_frames, sorted);
            std::sort(sorted, sorted + smoothing_frames);
            // With 11 frames and 2 outliers the sorted samples 2 to 8 are summed and divided by 7.
            // Until the history is full, b stays the unsmoothed a.
            u32 first = u32(smoothing_outliers);
            u32 last = smoothing_frames - u32(smoothing_outliers);
            f32 sum = 0.0f;
            for (u32 i = first; i < last; ++i)
                sum += sorted[i];
            b = sum / f32(last - first);
        }
    }

    if (debt_payback_frames != 0)
        b += debt / f32(debt_payback_frames);
    // A previous step of 0, as after reset, skips the easing; with a factor of 0.1 the first step
    // would otherwise shrink to a tenth.
    if (smoothing && previous_step > 0.0f)
        b = (1.0f - smoothing_factor) * previous_step + smoothing_factor * b;
    b = clamp_step(b, system_step_min, system_step_max);
    previous_step = b;

    if (fixed == 0 || frequency == 0) {
        last_step = b;
        fixed_step_count = 1;
        fixed_step_fraction = 0.0f;
    } else {
        accumulator += b;
        f32 whole = accumulator * f32(frequency);
        // Converting a float beyond the u32 range is undefined, so the count stops at the largest
        // f32 below 2^32. At 60 steps per second, an accumulated 0.04 s gives 2.4: 2 steps now and
        // a fraction of 0.4 kept.
        u32 n = whole > 0.0f ? (whole < 4294967040.0f ? u32(whole) : 4294967040u) : 0;
        fixed_step_count = n;
        last_step = f32(n) / f32(frequency);
        accumulator -= last_step;
        fixed_step_fraction = std::clamp(accumulator * f32(frequency), 0.0f, 1.0f);
    }

    // Taken before the jump is added, so a jump is not counted as debt to pay back.
    if (debt_payback_frames != 0)
        debt += a - last_step;
    last_step += jump;
    jump = 0.0f;
    return last_step;
}

} // namespace korvalin
