#include "platform/xaudio2/reverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvalin::xaudio2 {

namespace {

template <class T> bool within(T value, T low, T high) {
    return value >= low && value <= high;
}

bool valid(const ReverbParameters& p) {
    return within(p.wet_dry_mix, 0.0f, 100.0f) && p.reflections_delay <= 300 &&
           p.reverb_delay <= 85 && p.rear_delay <= 5 && p.position_left <= 30 &&
           p.position_right <= 30 && p.position_matrix_left <= 30 &&
           p.position_matrix_right <= 30 && p.early_diffusion <= 15 && p.late_diffusion <= 15 &&
           p.low_eq_gain <= 12 && p.low_eq_cutoff <= 9 && p.high_eq_gain <= 8 &&
           p.high_eq_cutoff <= 14 && within(p.room_filter_freq, 20.0f, 20000.0f) &&
           within(p.room_filter_main, -100.0f, 0.0f) && within(p.room_filter_hf, -100.0f, 0.0f) &&
           within(p.reflections_gain, -100.0f, 20.0f) && within(p.reverb_gain, -100.0f, 20.0f) &&
           p.decay_time >= 0.1f && within(p.density, 0.0f, 100.0f) &&
           within(p.room_size, 1.0f, 100.0f);
}

constexpr ReverbParameters native_defaults = {
    100.0f, 5, 5, 5,       6,    6,    27,     27,     8,    8,      8,
    4,      8, 6, 5000.0f, 0.0f, 0.0f, -10.0f, -10.0f, 1.0f, 100.0f, 100.0f};

// A float clamped into [low, high], NaN taken as low, rounded to the nearest integer.
uint32_t rounded(float value, float low, float high) {
    return uint32_t(std::lrint(std::isnan(value) ? low : std::clamp(value, low, high)));
}

float clamped(float value, float low, float high) {
    return std::isnan(value) ? low : std::clamp(value, low, high);
}

class Reverb final : public Effect {
public:
    Result set_parameters(const void* parameters, uint32_t size) override {
        if (size != sizeof(ReverbParameters))
            return error_invalid_arg;
        ReverbParameters candidate;
        std::memcpy(&candidate, parameters, sizeof candidate);
        if (!valid(candidate))
            return error_invalid_arg;
        parameters_ = candidate;
        return ok;
    }

    Result get_parameters(void* parameters, uint32_t size) const override {
        if (size != sizeof(ReverbParameters))
            return error_invalid_arg;
        std::memcpy(parameters, &parameters_, sizeof parameters_);
        return ok;
    }

    bool accepts(uint32_t input_channels, uint32_t output_channels) const override {
        return input_channels >= 1 && input_channels <= 2 && output_channels >= 1 &&
               output_channels <= max_channels;
    }

    // Stands in until the reverb's processing is built: the wet signal is silence.
    void process(const float*, uint32_t, float* output, uint32_t output_channels,
                 uint32_t frames) override {
        std::fill(output, output + size_t(frames) * output_channels, 0.0f);
    }

private:
    ReverbParameters parameters_ = native_defaults;
};

} // namespace

void reverb_convert_i3dl2_to_native(const ReverbI3DL2Parameters& i3dl2, ReverbParameters* native) {
    ReverbParameters p = native_defaults;
    p.wet_dry_mix = clamped(i3dl2.wet_dry_mix, 0.0f, 100.0f);
    p.reflections_delay = rounded(i3dl2.reflections_delay * 1000.0f, 0.0f, 300.0f);
    p.reverb_delay = uint8_t(rounded(i3dl2.reverb_delay * 1000.0f, 0.0f, 85.0f));
    uint8_t diffusion = uint8_t(rounded(i3dl2.diffusion * 0.15f, 0.0f, 15.0f));
    p.early_diffusion = diffusion;
    p.late_diffusion = diffusion;
    p.high_eq_gain = uint8_t(rounded(i3dl2.decay_hf_ratio * 8.0f, 0.0f, 8.0f));
    p.high_eq_cutoff = uint8_t(rounded((i3dl2.hf_reference - 1000.0f) / 500.0f, 0.0f, 14.0f));
    p.room_filter_freq = clamped(i3dl2.hf_reference, 20.0f, 20000.0f);
    p.room_filter_main = clamped(float(i3dl2.room) / 100.0f, -100.0f, 0.0f);
    p.room_filter_hf = clamped(float(i3dl2.room_hf) / 100.0f, -100.0f, 0.0f);
    p.reflections_gain = clamped(float(i3dl2.reflections) / 100.0f, -100.0f, 20.0f);
    p.reverb_gain = clamped(float(i3dl2.reverb) / 100.0f, -100.0f, 20.0f);
    p.decay_time = clamped(i3dl2.decay_time, 0.1f, 3.4e38f);
    p.density = clamped(i3dl2.density, 0.0f, 100.0f);
    *native = p;
}

Result create_reverb_effect(Effect** effect) {
    if (!effect)
        return error_invalid_arg;
    *effect = new Reverb();
    return ok;
}

} // namespace korvalin::xaudio2
