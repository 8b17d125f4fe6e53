/*
 * Implements a reverb effect that mixes its input to mono, runs it through delay lines and writes
 * the same sample to every output channel, along with a conversion from I3DL2 room settings.
 * Parameters travel in two steps: set_parameters validates and stores them, and commit_parameters
 * hands process the copy it works from. set_sample_rate must run before process can make sound,
 * because it sizes the delay lines. The lines, their positions and the filter states persist
 * between calls to process, so a tail carries on from one block into the next.
 */
#include "platform/xaudio2/reverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace korvalin::xaudio2 {

namespace {

// A NaN fails both comparisons, so valid rejects it for every float field.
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

// Both shelves start flat, since a stored gain of 8 means 0 dB; their cutoffs are 250 Hz (50 + 50
// x 4) and 4000 Hz (1000 + 500 x 6).
constexpr ReverbParameters native_defaults = {
    100.0f, 5, 5, 5,       6,    6,    27,     27,     8,    8,      8,
    4,      8, 6, 5000.0f, 0.0f, 0.0f, -10.0f, -10.0f, 1.0f, 100.0f, 100.0f};

// A float clamped into [low, high], NaN taken as low, rounded to the nearest integer.
uint32_t rounded(float value, float low, float high) {
    // lrint follows the current rounding mode; in the default one, ties go to the even integer, so
    // 8.5 gives 8 and 9.5 gives 10.
    return uint32_t(std::lrint(std::isnan(value) ? low : std::clamp(value, low, high)));
}

// NaN needs its own test because std::clamp would hand it back unchanged.
float clamped(float value, float low, float high) {
    return std::isnan(value) ? low : std::clamp(value, low, high);
}

class Reverb final : public Effect {
public:
    Result set_parameters(const void* parameters, uint32_t size) override {
        if (size != sizeof(ReverbParameters))
            return error_invalid_arg;
        // Checking a local copy leaves parameters_ untouched on failure and puts no alignment
        // demand on the caller's pointer.
        ReverbParameters candidate;
        std::memcpy(&candidate, parameters, sizeof candidate);
        if (!valid(candidate))
            return error_invalid_arg;
        parameters_ = candidate;
        return ok;
    }

    // Neither size nor ranges are checked here: the caller must pass a whole ReverbParameters that
    // set_parameters would accept, since process divides by its decay time.
    void commit_parameters(const void* parameters, uint32_t) override {
        std::memcpy(&active_, parameters, sizeof active_);
    }

    // Reports the latest accepted set, even if process has not received it yet.
    Result get_parameters(void* parameters, uint32_t size) const override {
        if (size != sizeof(ReverbParameters))
            return error_invalid_arg;
        std::memcpy(parameters, &parameters_, sizeof parameters_);
        return ok;
    }

    // At least one input channel is required because process divides by the channel count to
    // average them.
    bool accepts(uint32_t input_channels, uint32_t output_channels) const override {
        return input_channels >= 1 && input_channels <= 2 && output_channels >= 1 &&
               output_channels <= max_channels;
    }

    // A ring reaches back one sample less than its length, hence the extra slot: at 48000 Hz the
    // pre-delay needs 18480 samples for 385 ms and gets 18481.
    void set_sample_rate(uint32_t rate) override {
        rate_ = rate;
        // Room for the longest pre-delay and every comb and all-pass line at this rate.
        pre_delay_.assign(size_t(rate) * (300 + 85) / 1000 + 1, 0.0f);
        for (size_t i = 0; i < comb_count; ++i)
            combs_[i].line.assign(size_t(std::lrint(comb_seconds[i] * rate)) + 1, 0.0f);
        for (size_t i = 0; i < allpass_count; ++i)
            allpasses_[i].line.assign(size_t(std::lrint(allpass_seconds[i] * rate)) + 1, 0.0f);
        pre_at_ = 0;
    }

    // A Schroeder reverb: the input (its channels averaged) at the room level, its highs above
    // the room filter's frequency cut by the room HF level, then an early reflection after the
    // reflections delay, and after the reverb delay as well a late tail of parallel combs, whose
    // feedback makes each fall by 60 dB over the decay time, diffused by two all-passes. The
    // wet signal passes the low and high shelves (first order, at their cutoffs) and goes to
    // every output channel, mixed with the dry by the wet-dry mix.
    void process(const float* input, uint32_t input_channels, float* output,
                 uint32_t output_channels, uint32_t frames) override {
        const ReverbParameters& p = active_;
        if (rate_ == 0 || pre_delay_.empty()) {
            std::fill(output, output + size_t(frames) * output_channels, 0.0f);
            return;
        }
        float room = decibels(p.room_filter_main);
        float early = decibels(p.reflections_gain);
        // Dividing by the comb count turns the sum of the combs into their average.
        float late = decibels(p.reverb_gain) / float(comb_count);
        float wet_share = p.wet_dry_mix / 100.0f;
        size_t line = pre_delay_.size();
        size_t reflection = std::min(line - 1, size_t(p.reflections_delay) * rate_ / 1000);
        // The tail's delay counts from the reflection, not from the input: with the defaults at
        // 48000 Hz the reflection is 240 samples back and the tail 480.
        size_t tail = std::min(line - 1, reflection + size_t(p.reverb_delay) * rate_ / 1000);
        float feedback[comb_count];
        // For a 1 s decay the 0.0297 s comb gets 10^-0.0891, about 0.81 per pass; some 33.7 passes
        // fit in that second and multiply to 0.001, which is -60 dB.
        for (size_t i = 0; i < comb_count; ++i)
            feedback[i] = std::pow(10.0f, -3.0f * comb_seconds[i] / p.decay_time);
        float room_hf = decibels(p.room_filter_hf);
        float room_pole = pole(p.room_filter_freq);
        // The shelf is added to the unfiltered signal, so its factor is the gain minus one: 8
        // gives 0 and changes nothing, 12 (+4 dB) gives about 0.585.
        float low_shelf = decibels(float(p.low_eq_gain) - 8.0f) - 1.0f;
        float low_pole = pole(50.0f + 50.0f * float(p.low_eq_cutoff));
        // The stored gain stops at 8, so this shelf can only cut or stay flat.
        float high_shelf = decibels(float(p.high_eq_gain) - 8.0f) - 1.0f;
        float high_pole = pole(1000.0f + 500.0f * float(p.high_eq_cutoff));
        for (uint32_t f = 0; f < frames; ++f) {
            const float* in = input + size_t(f) * input_channels;
            float dry = 0.0f;
            for (uint32_t c = 0; c < input_channels; ++c)
                dry += in[c];
            dry /= float(input_channels);
            // The low-pass keeps the lows and the difference from dry is the highs; with room HF
            // at 0 dB the two add up to dry again.
            room_low_ += (1.0f - room_pole) * (dry - room_low_);
            pre_delay_[pre_at_] = (room_low_ + room_hf * (dry - room_low_)) * room;
            // The write comes first, so a delay of zero reads the current sample. Adding line
            // keeps the unsigned subtraction from wrapping.
            float reflected = pre_delay_[(pre_at_ + line - reflection) % line];
            float late_in = pre_delay_[(pre_at_ + line - tail) % line];
            pre_at_ = (pre_at_ + 1) % line;
            float sum = 0.0f;
            for (size_t i = 0; i < comb_count; ++i) {
                Line& comb = combs_[i];
                // The oldest sample is read before its slot is overwritten, so the delay equals
                // the full length of the line.
                float delayed = comb.line[comb.at];
                comb.line[comb.at] = late_in + delayed * feedback[i];
                comb.at = (comb.at + 1) % comb.line.size();
                sum += delayed;
            }
            float diffused = sum * late;
            for (Line& allpass : allpasses_) {
                float delayed = allpass.line[allpass.at];
                // An all-pass spreads echoes in time while leaving the level of each frequency
                // alone: a lone 1 comes out as -0.7 at once, then 0.51 one line length later.
                float fed = diffused + allpass_gain * delayed;
                allpass.line[allpass.at] = fed;
                allpass.at = (allpass.at + 1) % allpass.line.size();
                diffused = delayed - allpass_gain * fed;
            }
            float wet = reflected * early + diffused;
            low_eq_ += (1.0f - low_pole) * (wet - low_eq_);
            high_eq_ += (1.0f - high_pole) * (wet - high_eq_);
            // Both shelves work from the wet value before this addition, so neither filters the
            // other's result.
            wet += low_shelf * low_eq_ + high_shelf * (wet - high_eq_);
            float mixed = dry * (1.0f - wet_share) + wet * wet_share;
            std::fill(output + size_t(f) * output_channels,
                      output + size_t(f + 1) * output_channels, mixed);
        }
    }

private:
    struct Line {
        std::vector<float> line;
        size_t at = 0;
    };
    // Mutually prime lengths keep the combs' echoes from lining up.
    static constexpr size_t comb_count = 4;
    static constexpr float comb_seconds[comb_count] = {0.0297f, 0.0371f, 0.0411f, 0.0437f};
    static constexpr size_t allpass_count = 2;
    static constexpr float allpass_seconds[allpass_count] = {0.005f, 0.0017f};
    // Must stay below 1 in magnitude, or the all-pass feedback would not die away.
    static constexpr float allpass_gain = 0.7f;

    // Amplitude rather than power: -20 dB gives 0.1, and -100 dB gives 0.00001, which is very
    // quiet but not zero.
    static float decibels(float db) { return std::pow(10.0f, db / 20.0f); }
    // The one-pole low-pass's feedback for a cutoff in Hz.
    float pole(float hz) const { return std::exp(-2.0f * 3.14159265f * hz / float(rate_)); }

    ReverbParameters parameters_ = native_defaults; // the latest set
    ReverbParameters active_ = native_defaults;     // what process uses
    uint32_t rate_ = 0;
    std::vector<float> pre_delay_;
    size_t pre_at_ = 0;
    // The one-pole low-passes of the room filter and the two shelves.
    float room_low_ = 0.0f;
    float low_eq_ = 0.0f;
    float high_eq_ = 0.0f;
    Line combs_[comb_count];
    Line allpasses_[allpass_count];
};

} // namespace

// Each converted field is clamped and the rest come from the defaults, so set_parameters accepts
// the result whatever the input, NaN included.
void reverb_convert_i3dl2_to_native(const ReverbI3DL2Parameters& i3dl2, ReverbParameters* native) {
    ReverbParameters p = native_defaults;
    p.wet_dry_mix = clamped(i3dl2.wet_dry_mix, 0.0f, 100.0f);
    p.reflections_delay = rounded(i3dl2.reflections_delay * 1000.0f, 0.0f, 300.0f);
    p.reverb_delay = uint8_t(rounded(i3dl2.reverb_delay * 1000.0f, 0.0f, 85.0f));
    uint8_t diffusion = uint8_t(rounded(i3dl2.diffusion * 0.15f, 0.0f, 15.0f));
    p.early_diffusion = diffusion;
    p.late_diffusion = diffusion;
    // A ratio of 0.5 stores 4, a 4 dB cut; ratios of 1 and above store 8, which is flat.
    p.high_eq_gain = uint8_t(rounded(i3dl2.decay_hf_ratio * 8.0f, 0.0f, 8.0f));
    // Inverts the cutoff formula process uses: 5000 Hz stores 8, and 1000 + 500 x 8 is 5000 again.
    p.high_eq_cutoff = uint8_t(rounded((i3dl2.hf_reference - 1000.0f) / 500.0f, 0.0f, 14.0f));
    p.room_filter_freq = clamped(i3dl2.hf_reference, 20.0f, 20000.0f);
    p.room_filter_main = clamped(float(i3dl2.room) / 100.0f, -100.0f, 0.0f);
    p.room_filter_hf = clamped(float(i3dl2.room_hf) / 100.0f, -100.0f, 0.0f);
    p.reflections_gain = clamped(float(i3dl2.reflections) / 100.0f, -100.0f, 20.0f);
    p.reverb_gain = clamped(float(i3dl2.reverb) / 100.0f, -100.0f, 20.0f);
    // The native decay time has no upper limit; this bound, close to the largest float, turns
    // infinity into a finite number.
    p.decay_time = clamped(i3dl2.decay_time, 0.1f, 3.4e38f);
    p.density = clamped(i3dl2.density, 0.0f, 100.0f);
    *native = p;
}

// The new effect has a sample rate of 0 and empty lines, so process writes silence until
// set_sample_rate is called.
Result create_reverb_effect(Effect** effect) {
    if (!effect)
        return error_invalid_arg;
    *effect = new Reverb();
    return ok;
}

} // namespace korvalin::xaudio2
