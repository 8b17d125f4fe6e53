/*
 * Mixes reverb settings field by field. blend_environments looks up each name and folds the
 * settings found into a running result through lerp_i3dl2, so that only two settings are ever
 * mixed at a time.
 */
#include "sound/environment.h"

namespace korvalin {

namespace {

f32 lerp(f32 a, f32 b, f32 t) {
    return a * (1.0f - t) + b * t;
}

i32 lerp(i32 a, i32 b, f32 t) {
    // Truncation drops the fraction: 0 and -3 at 0.5 give -1.5, stored as -1. A blend of several
    // environments truncates at each step.
    return i32(lerp(f32(a), f32(b), t));
}

} // namespace

// Each field has its own line, so a field added to Environment needs one here to be blended.
Environment lerp_i3dl2(const Environment& a, const Environment& b, f32 t) {
    Environment out;
    out.wet_dry_mix = lerp(a.wet_dry_mix, b.wet_dry_mix, t);
    out.room = lerp(a.room, b.room, t);
    out.room_hf = lerp(a.room_hf, b.room_hf, t);
    out.room_rolloff_factor = lerp(a.room_rolloff_factor, b.room_rolloff_factor, t);
    out.decay_time = lerp(a.decay_time, b.decay_time, t);
    out.decay_hf_ratio = lerp(a.decay_hf_ratio, b.decay_hf_ratio, t);
    out.reflections = lerp(a.reflections, b.reflections, t);
    out.reflections_delay = lerp(a.reflections_delay, b.reflections_delay, t);
    out.reverb = lerp(a.reverb, b.reverb, t);
    out.reverb_delay = lerp(a.reverb_delay, b.reverb_delay, t);
    out.diffusion = lerp(a.diffusion, b.diffusion, t);
    out.density = lerp(a.density, b.density, t);
    out.hf_reference = lerp(a.hf_reference, b.hf_reference, t);
    return out;
}

bool blend_environments(const ProjectSections& project, u32 count, const u32* names,
                        const f32* weights, Environment& out) {
    Environment blend{};
    bool known = false;
    f32 total = 0.0f;
    for (u32 i = 0; i < count; ++i) {
        const Environment* environment = project.find_environment(names[i]);
        if (!environment)
            continue;
        // Dividing by the running total gives each environment its share of the whole. Weights 1,
        // 1 and 2 copy the first, then mix at 1/2 and 2/4, which leaves shares of 1/4, 1/4 and
        // 1/2. An equal total means the weights before summed to 0; copying then also avoids
        // dividing 0 by 0.
        total += weights[i];
        if (!known || total == weights[i])
            blend = *environment;
        else
            blend = lerp_i3dl2(blend, *environment, weights[i] / total);
        known = true;
    }
    if (known)
        out = blend;
    return known;
}

} // namespace korvalin
