#include "platform/xaudio2/xaudio2.h"

#include "platform/xaudio2/audio_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace korvalin::xaudio2 {

uint32_t standard_channel_mask(uint32_t channels) {
    // Front left 0x1, right 0x2, centre 0x4, low frequency 0x8, back left and right 0x10 and
    // 0x20, back centre 0x100, side left and right 0x200 and 0x400.
    static const uint32_t masks[max_channels + 1] = {0,    0x4,   0x3,   0xB,  0x33,
                                                     0x3B, 0x60F, 0x70F, 0x63F};
    return channels <= max_channels ? masks[channels] : 0;
}

DeviceDetails describe_device(const char* id, const char* name, uint32_t role, uint32_t channels,
                              uint32_t channel_mask, uint32_t rate) {
    DeviceDetails details;
    std::snprintf(details.device_id, sizeof details.device_id, "%s", id);
    std::snprintf(details.display_name, sizeof details.display_name, "%s", name);
    details.role = role;
    WaveFormat& format = details.output_format.format;
    format.format_tag = 0xFFFE; // extensible
    format.channels = uint16_t(channels);
    format.samples_per_sec = rate;
    format.bits_per_sample = 32;
    format.block_align = uint16_t(channels * 4);
    format.avg_bytes_per_sec = rate * format.block_align;
    format.extra_size = 22;
    details.output_format.valid_bits_per_sample = 32;
    details.output_format.channel_mask =
        channel_mask ? channel_mask : standard_channel_mask(channels);
    details.output_format.sub_format = format_ieee_float;
    return details;
}

uint32_t Effect::release() {
    uint32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        delete this;
    return left;
}

Voice::Voice(Engine& engine, const VoiceDetails& details, uint32_t processing_stage)
    : engine_(engine), details_(details), processing_stage_(processing_stage) {}

Voice::~Voice() {
    for (EffectSlot& slot : effects_)
        slot.effect->release();
}

void Voice::get_voice_details(VoiceDetails* details) const {
    *details = details_;
}

Result Voice::set_effect_parameters(uint32_t effect_index, const void* parameters, uint32_t size,
                                    uint32_t) {
    if (effect_index >= effects_.size() || !parameters || size > max_effect_parameter_bytes)
        return error_invalid_arg;
    if (engine_.backend_->faulted(Fault::effect_parameters))
        return error_fail;
    Result result = effects_[effect_index].effect->set_parameters(parameters, size);
    if (failed(result))
        return result;
    Engine::Command& command = engine_.reserve_command(Engine::Command::Kind::effect_parameters, this);
    command.index = effect_index;
    command.size = size;
    std::memcpy(command.parameters, parameters, size);
    engine_.commands_.stage();
    engine_.commands_.publish();
    return result;
}

Result Voice::get_effect_parameters(uint32_t effect_index, void* parameters, uint32_t size) const {
    if (effect_index >= effects_.size() || !parameters)
        return error_invalid_arg;
    return effects_[effect_index].effect->get_parameters(parameters, size);
}

void Voice::destroy_voice() {
    engine_.destroy(this);
}

uint32_t Voice::output_channels() const {
    return effects_.empty() ? details_.input_channels : effects_.back().output_channels;
}

Voice::Send* Voice::find_send(Voice* destination) {
    if (!destination)
        return sends_.size() == 1 ? &sends_[0] : nullptr;
    for (Send& send : sends_) {
        if (send.destination == destination)
            return &send;
    }
    return nullptr;
}

Result Voice::set_output_matrix(Voice* destination, uint32_t source_channels,
                                uint32_t destination_channels, const float* matrix, uint32_t) {
    Send* send = find_send(destination);
    if (!send || !matrix || source_channels != output_channels() ||
        destination_channels != send->destination->details_.input_channels)
        return error_invalid_arg;
    Engine::Command& command = engine_.reserve_command(Engine::Command::Kind::matrix, this);
    command.index = uint32_t(send - sends_.data());
    std::copy_n(matrix, size_t(source_channels) * destination_channels, command.matrix);
    engine_.commands_.stage();
    engine_.commands_.publish();
    return ok;
}

Result Voice::set_output_filter_parameters(Voice* destination, const FilterParameters* parameters,
                                           uint32_t) {
    Send* send = find_send(destination);
    if (!send || !parameters)
        return error_invalid_arg;
    if (!(send->flags & send_use_filter))
        return error_invalid_call;
    if (uint32_t(parameters->type) > uint32_t(FilterType::high_pass) ||
        !(parameters->frequency >= 0.0f && parameters->frequency <= max_filter_frequency) ||
        !(parameters->one_over_q > 0.0f && parameters->one_over_q <= max_filter_one_over_q))
        return error_invalid_arg;
    Engine::Command& command = engine_.reserve_command(Engine::Command::Kind::filter, this);
    command.index = uint32_t(send - sends_.data());
    command.filter = *parameters;
    engine_.commands_.stage();
    engine_.commands_.publish();
    return ok;
}

void Voice::set_target_gains(Send& send, const float* matrix) {
    uint32_t from = output_channels();
    uint32_t to = send.destination->details_.input_channels;
    for (uint32_t c = 0; c < to; ++c) {
        for (uint32_t i = 0; i < from; ++i) {
            send.target_gains[c * from + i] = matrix      ? matrix[size_t(c) * from + i]
                                              : from == 1 ? 1.0f
                                              : i == c    ? 1.0f
                                                          : 0.0f;
        }
    }
    send.gains_moving = true;
}

namespace {

// How a filter's coefficients move across a quantum: from (f, q) after the first frame's step
// by (df, dq) per frame, so the last frame uses the target values.
struct FilterRamp {
    float f;
    float q;
    float df;
    float dq;
};

// The state-variable filter (low += f band; band += f high; high = x - low - q band) over frames
// of the voice's channels, each channel with its own state. The updates are expanded so each
// new state is one step from the old ones: band' = (1 - f q) band - f low + f x and low' =
// (1 - f^2) low + f (1 - f q) band + f^2 x, which halves the chain of dependent operations a
// sample waits on. Channels 0 reads the count from channels; Moving recomputes the coefficients
// every frame as they ramp.
template <uint32_t Channels, FilterType Type, bool Moving>
void filter_frames(const float* in, uint32_t channels, float* out, uint32_t frames,
                   FilterRamp ramp, float* low_state, float* band_state) {
    if constexpr (Channels != 0)
        channels = Channels;
    float f = ramp.f;
    float q = ramp.q;
    float band_band = 1.0f - f * q;
    float low_low = 1.0f - f * f;
    float low_band = f * band_band;
    float f2 = f * f;
    // Plain copies, not copy_n: as a block copy the state can end up in integer registers.
    float low[max_channels];
    float band[max_channels];
    for (uint32_t c = 0; c < channels; ++c) {
        low[c] = low_state[c];
        band[c] = band_state[c];
    }
    for (uint32_t frame = 0; frame < frames; ++frame) {
        if constexpr (Moving) {
            f = ramp.f + ramp.df * float(frame);
            q = ramp.q + ramp.dq * float(frame);
            band_band = 1.0f - f * q;
            low_low = 1.0f - f * f;
            low_band = f * band_band;
            f2 = f * f;
        }
        const float* x = in + size_t(frame) * channels;
        float* y = out + size_t(frame) * channels;
        for (uint32_t c = 0; c < channels; ++c) {
            float high = x[c] - low[c] - q * band[c];
            float next_band = band_band * band[c] + f * (x[c] - low[c]);
            float next_low = low_low * low[c] + (low_band * band[c] + f2 * x[c]);
            band[c] = next_band;
            low[c] = next_low;
            if constexpr (Type == FilterType::low_pass)
                y[c] = next_low;
            else if constexpr (Type == FilterType::band_pass)
                y[c] = next_band;
            else
                y[c] = high;
        }
    }
    for (uint32_t c = 0; c < channels; ++c) {
        low_state[c] = low[c];
        band_state[c] = band[c];
    }
}

template <FilterType Type, bool Moving>
void filter_frames(const float* in, uint32_t channels, float* out, uint32_t frames,
                   FilterRamp ramp, float* low, float* band) {
    if (channels == 1)
        filter_frames<1, Type, Moving>(in, channels, out, frames, ramp, low, band);
    else if (channels == 2)
        filter_frames<2, Type, Moving>(in, channels, out, frames, ramp, low, band);
    else
        filter_frames<0, Type, Moving>(in, channels, out, frames, ramp, low, band);
}

template <bool Moving>
void filter_frames(FilterType type, const float* in, uint32_t channels, float* out,
                   uint32_t frames, FilterRamp ramp, float* low, float* band) {
    switch (type) {
    case FilterType::low_pass:
        return filter_frames<FilterType::low_pass, Moving>(in, channels, out, frames, ramp, low,
                                                            band);
    case FilterType::band_pass:
        return filter_frames<FilterType::band_pass, Moving>(in, channels, out, frames, ramp, low,
                                                             band);
    case FilterType::high_pass:
        return filter_frames<FilterType::high_pass, Moving>(in, channels, out, frames, ramp, low,
                                                             band);
    }
}

// Adds frames of `from` channels, through gains at [to channel x from + from channel], into
// frames of `to` channels. The common shapes get fixed counts (From and To; 0 reads the
// argument) so every gain stays in a register and each frame is one run of stores. Moving adds
// steps to the gains before each frame, so they reach their targets on the last one.
template <uint32_t From, uint32_t To, bool Moving>
void add_through_matrix(const float* in, uint32_t from, float* into, uint32_t to,
                        const float* matrix, const float* steps, uint32_t frames) {
    if constexpr (From != 0)
        from = From;
    if constexpr (To != 0)
        to = To;
    // A copy: the compiler cannot keep gains in registers that stores to into might change.
    float gains[max_channels * max_channels];
    std::copy_n(matrix, size_t(from) * to, gains);
    float step[Moving ? max_channels * max_channels : 1];
    if constexpr (Moving)
        std::copy_n(steps, size_t(from) * to, step);
    for (uint32_t frame = 0; frame < frames; ++frame) {
        if constexpr (Moving) {
            for (uint32_t g = 0; g < from * to; ++g)
                gains[g] += step[g];
        }
        const float* x = in + size_t(frame) * from;
        float* y = into + size_t(frame) * to;
        for (uint32_t c = 0; c < to; ++c) {
            float sample = 0.0f;
            for (uint32_t i = 0; i < from; ++i)
                sample += gains[c * from + i] * x[i];
            y[c] += sample;
        }
    }
}

template <uint32_t From, bool Moving>
void add_through_matrix(const float* in, uint32_t from, float* into, uint32_t to,
                        const float* gains, const float* steps, uint32_t frames) {
    switch (to) {
    case 1:
        return add_through_matrix<From, 1, Moving>(in, from, into, to, gains, steps, frames);
    case 2:
        return add_through_matrix<From, 2, Moving>(in, from, into, to, gains, steps, frames);
    case 6:
        return add_through_matrix<From, 6, Moving>(in, from, into, to, gains, steps, frames);
    case 8:
        return add_through_matrix<From, 8, Moving>(in, from, into, to, gains, steps, frames);
    default:
        return add_through_matrix<From, 0, Moving>(in, from, into, to, gains, steps, frames);
    }
}

template <bool Moving>
void add_through_matrix(const float* in, uint32_t from, float* into, uint32_t to,
                        const float* gains, const float* steps, uint32_t frames) {
    if (from == 1)
        add_through_matrix<1, Moving>(in, from, into, to, gains, steps, frames);
    else if (from == 2)
        add_through_matrix<2, Moving>(in, from, into, to, gains, steps, frames);
    else
        add_through_matrix<0, Moving>(in, from, into, to, gains, steps, frames);
}

// A low-pass at the top frequency passes everything.
bool passes_all(const FilterParameters& filter) {
    return filter.type == FilterType::low_pass && filter.frequency >= max_filter_frequency;
}

} // namespace

void Voice::mix_into(Send& send, const float* out, uint32_t from, uint32_t frames, bool snap) {
    Voice& target = *send.destination;
    uint32_t to = target.details_.input_channels;
    uint32_t gain_count = from * to;
    if (snap) {
        std::copy_n(send.target_gains, gain_count, send.gains);
        send.gains_moving = false;
        send.filter = send.target_filter;
    }
    if (send.flags & send_use_filter) {
        // A new kind of filter starts at its settings: there is nothing to move from.
        FilterParameters start =
            send.filter.type == send.target_filter.type ? send.filter : send.target_filter;
        const FilterParameters& end = send.target_filter;
        if (passes_all(start) && passes_all(end)) {
            // The filter runs only when it shapes; it starts afresh when it shapes again.
            std::fill_n(send.low, max_channels, 0.0f);
            std::fill_n(send.band, max_channels, 0.0f);
        } else {
            // One filter on every channel commutes with the matrix, so filtering the voice's
            // own channels before the matrix gives the send's filtered output with fewer filters
            // when the destination has more channels than the voice.
            float* filtered_out = filtered_.data();
            float scale = 1.0f / float(frames);
            FilterRamp ramp{start.frequency, start.one_over_q,
                            (end.frequency - start.frequency) * scale,
                            (end.one_over_q - start.one_over_q) * scale};
            ramp.f += ramp.df;
            ramp.q += ramp.dq;
            if (ramp.df == 0.0f && ramp.dq == 0.0f)
                filter_frames<false>(end.type, out, from, filtered_out, frames, ramp, send.low,
                                     send.band);
            else
                filter_frames<true>(end.type, out, from, filtered_out, frames, ramp, send.low,
                                    send.band);
            out = filtered_out;
        }
        send.filter = end;
    }
    float* into = target.input_.data();
    if (!send.gains_moving) {
        add_through_matrix<false>(out, from, into, to, send.gains, nullptr, frames);
        return;
    }
    float steps[max_channels * max_channels];
    float scale = 1.0f / float(frames);
    for (uint32_t g = 0; g < gain_count; ++g)
        steps[g] = (send.target_gains[g] - send.gains[g]) * scale;
    add_through_matrix<true>(out, from, into, to, send.gains, steps, frames);
    std::copy_n(send.target_gains, gain_count, send.gains);
    send.gains_moving = false;
}

const float* Voice::run_effects(uint32_t frames) {
    const float* in = input_.data();
    uint32_t channels = details_.input_channels;
    for (EffectSlot& slot : effects_) {
        float* out = stage_[in == stage_[0].data() ? 1 : 0].data();
        if (slot.enabled) {
            slot.effect->process(in, channels, out, slot.output_channels, frames);
        } else {
            // A disabled effect passes its input on, cut or padded to its output channels.
            for (uint32_t f = 0; f < frames; ++f) {
                for (uint32_t c = 0; c < slot.output_channels; ++c)
                    out[f * slot.output_channels + c] = c < channels ? in[f * channels + c] : 0.0f;
            }
        }
        in = out;
        channels = slot.output_channels;
    }
    return in;
}

Engine::Engine(AudioBackend* backend) : backend_(backend) {}

Engine::~Engine() {
    backend_->close();
    reclaim(true);
    delete graph_.load();
    for (Voice* voice : sources_)
        delete voice;
    for (Voice* voice : voices_)
        delete voice;
    delete mastering_.load();
    delete backend_;
}

uint32_t Engine::add_ref() {
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t Engine::release() {
    uint32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        delete this;
    return left;
}

Result Engine::initialize(uint32_t flags, uint32_t) {
    if (initialized_)
        return error_invalid_call;
    if (flags != 0)
        return error_invalid_arg;
    if (backend_->faulted(Fault::initialize) || !backend_->start())
        return error_fail;
    initialized_ = true;
    return ok;
}

Result Engine::get_device_count(uint32_t* count) const {
    if (!initialized_)
        return error_invalid_call;
    if (!count)
        return error_invalid_arg;
    *count = backend_->device_count();
    return ok;
}

Result Engine::get_device_details(uint32_t index, DeviceDetails* details) const {
    if (!initialized_)
        return error_invalid_call;
    if (!details)
        return error_invalid_arg;
    if (index >= backend_->device_count() || !backend_->device_details(index, *details))
        return error_not_found;
    return ok;
}

Result Engine::check_effect_chain(const EffectChain* chain, uint32_t input_channels) const {
    if (!chain)
        return ok;
    if (chain->effect_count > 0 && !chain->effect_descriptors)
        return error_invalid_arg;
    uint32_t channels = input_channels;
    for (uint32_t i = 0; i < chain->effect_count; ++i) {
        const EffectDescriptor& descriptor = chain->effect_descriptors[i];
        if (!descriptor.effect || descriptor.output_channels == 0 ||
            descriptor.output_channels > max_channels ||
            !descriptor.effect->accepts(channels, descriptor.output_channels))
            return error_invalid_arg;
        channels = descriptor.output_channels;
    }
    return ok;
}

void Engine::attach_effects(Voice& voice, const EffectChain* chain) {
    uint32_t widest = voice.details_.input_channels;
    for (uint32_t i = 0; chain && i < chain->effect_count; ++i) {
        const EffectDescriptor& descriptor = chain->effect_descriptors[i];
        descriptor.effect->add_ref();
        descriptor.effect->set_sample_rate(voice.details_.input_sample_rate);
        voice.effects_.push_back(
            {descriptor.effect, descriptor.initial_state, descriptor.output_channels});
        widest = std::max(widest, descriptor.output_channels);
    }
    // A send starts at its default mapping, unfiltered.
    for (Voice::Send& send : voice.sends_) {
        voice.set_target_gains(send, nullptr);
        std::copy_n(send.target_gains, max_channels * max_channels, send.gains);
        send.gains_moving = false;
    }
    voice.input_.assign(size_t(quantum_frames_) * voice.details_.input_channels, 0.0f);
    voice.filtered_.assign(size_t(quantum_frames_) * voice.output_channels(), 0.0f);
    if (!voice.effects_.empty()) {
        voice.stage_[0].assign(size_t(quantum_frames_) * widest, 0.0f);
        voice.stage_[1].assign(size_t(quantum_frames_) * widest, 0.0f);
    }
}

Result Engine::create_mastering_voice(MasteringVoice** voice, uint32_t input_channels,
                                      uint32_t input_sample_rate, uint32_t flags,
                                      uint32_t device_index, const EffectChain* effect_chain) {
    if (!voice)
        return error_invalid_arg;
    *voice = nullptr;
    if (!initialized_ || mastering_)
        return error_invalid_call;
    if (input_channels > max_channels ||
        (input_sample_rate != default_sample_rate &&
         (input_sample_rate < min_sample_rate || input_sample_rate > max_sample_rate)))
        return error_invalid_arg;
    DeviceDetails device;
    if (device_index >= backend_->device_count() || !backend_->device_details(device_index, device))
        return error_not_found;
    uint32_t channels =
        input_channels ? input_channels
                       : std::min<uint32_t>(device.output_format.format.channels, max_channels);
    uint32_t rate =
        input_sample_rate ? input_sample_rate : device.output_format.format.samples_per_sec;
    if (channels == 0 || rate < min_sample_rate || rate > max_sample_rate)
        return error_unsupported_format;
    Result checked = check_effect_chain(effect_chain, channels);
    if (failed(checked))
        return checked;
    // The effects of a mastering voice cannot change its channel count: the device takes it.
    if (effect_chain && effect_chain->effect_count > 0 &&
        effect_chain->effect_descriptors[effect_chain->effect_count - 1].output_channels !=
            channels)
        return error_invalid_arg;

    // The voice is in place, silent, before the device's thread can first ask for frames.
    quantum_frames_ = rate / 100;
    quantum_read_ = quantum_frames_;
    quantum_.assign(size_t(quantum_frames_) * channels, 0.0f);
    auto* made = new MasteringVoice(*this, {flags, channels, rate}, 0);
    attach_effects(*made, effect_chain);
    publish_graph();
    running_.store(false);
    mastering_.store(made);
    Result opened = backend_->open(
        device_index, rate, channels,
        [](void* engine, float* out, uint32_t frames) {
            static_cast<Engine*>(engine)->render(out, frames);
        },
        this);
    if (failed(opened)) {
        mastering_.store(nullptr);
        delete made;
        return opened;
    }
    running_.store(true);
    *voice = made;
    return ok;
}

Result Engine::create_submix_voice(SubmixVoice** voice, uint32_t input_channels,
                                   uint32_t input_sample_rate, uint32_t flags,
                                   uint32_t processing_stage, const VoiceSends* sends,
                                   const EffectChain* effect_chain) {
    if (!voice)
        return error_invalid_arg;
    *voice = nullptr;
    if (!initialized_ || !mastering_)
        return error_invalid_call;
    if (input_channels == 0 || input_channels > max_channels ||
        input_sample_rate < min_sample_rate || input_sample_rate > max_sample_rate)
        return error_invalid_arg;
    // Voices run at the mastering rate: rate conversion belongs to source voices.
    if (input_sample_rate != mastering_.load()->details_.input_sample_rate)
        return error_invalid_arg;
    Result checked = check_effect_chain(effect_chain, input_channels);
    if (failed(checked))
        return checked;
    std::vector<Voice::Send> targets;
    Result collected = collect_sends(sends, false, processing_stage, targets);
    if (failed(collected))
        return collected;
    if (backend_->faulted(Fault::submix_voice))
        return error_fail;

    SubmixVoice* made =
        new SubmixVoice(*this, {flags, input_channels, input_sample_rate}, processing_stage);
    made->sends_ = std::move(targets);
    attach_effects(*made, effect_chain);
    add_voice(made);
    *voice = made;
    return ok;
}

Result Engine::collect_sends(const VoiceSends* sends, bool source, uint32_t processing_stage,
                             std::vector<Voice::Send>& targets) const {
    MasteringVoice* mastering = mastering_.load();
    if (!sends) {
        targets.emplace_back(mastering, 0);
        return ok;
    }
    if (sends->send_count > 0 && !sends->sends)
        return error_invalid_arg;
    for (uint32_t i = 0; i < sends->send_count; ++i) {
        Voice* target = sends->sends[i].output_voice;
        bool listed = target == mastering ||
                      std::find(voices_.begin(), voices_.end(), target) != voices_.end();
        if (!listed)
            return error_invalid_arg;
        // A submix feeds only voices that run after it; sources run before every submix.
        if (!source && target != mastering && target->processing_stage_ <= processing_stage)
            return error_invalid_call;
        targets.emplace_back(target, sends->sends[i].flags);
    }
    return ok;
}

void Engine::add_voice(Voice* voice) {
    auto later =
        std::upper_bound(voices_.begin(), voices_.end(), voice, [](const Voice* a, const Voice* b) {
            return a->processing_stage_ < b->processing_stage_;
        });
    voices_.insert(later, voice);
    publish_graph();
}

bool Engine::is_destination(const Voice* voice) const {
    auto sends_to = [voice](const Voice* other) {
        for (const Voice::Send& send : other->sends_) {
            if (send.destination == voice)
                return true;
        }
        return false;
    };
    return std::any_of(voices_.begin(), voices_.end(), sends_to) ||
           std::any_of(sources_.begin(), sources_.end(), sends_to);
}

Engine::Command& Engine::reserve_command(Command::Kind kind, Voice* voice) {
    Command* command = commands_.reserve();
    // Full only when the mixer has fallen far behind: it drains every quantum. A device paced by
    // its caller mixes only when advanced, so the caller takes the records in itself: nothing
    // mixes before its next advance, so they apply in the same quantum they would have, records
    // of one commit still together.
    while (!command) {
        if (backend_->paced_by_caller()) {
            commands_.publish();
            take_in_commands();
        } else {
            std::this_thread::yield();
        }
        command = commands_.reserve();
    }
    command->kind = kind;
    command->voice = voice;
    return *command;
}

void Engine::send_command(Command::Kind kind, Voice* voice) {
    reserve_command(kind, voice);
    commands_.stage();
    commands_.publish();
}

void Engine::publish_graph() {
    auto* graph = new MixGraph{sources_, voices_};
    MixGraph* old = graph_.exchange(graph, std::memory_order_seq_cst);
    if (old)
        retired_.push_back({old, nullptr, passes_begun_.load(std::memory_order_seq_cst), 0});
    reclaim();
}

void Engine::wait_for_passes() {
    uint64_t begun = passes_begun_.load(std::memory_order_seq_cst);
    while (passes_ended_.load(std::memory_order_acquire) < begun)
        std::this_thread::yield();
}

void Engine::reclaim(bool everything) {
    uint64_t ended = passes_ended_.load(std::memory_order_acquire);
    uint64_t read = commands_.read_position();
    auto unreachable = [&](const Retired& retired) {
        if (!everything && (ended < retired.passes || read < retired.ring_position))
            return false;
        delete retired.graph;
        delete retired.voice;
        return true;
    };
    retired_.erase(std::remove_if(retired_.begin(), retired_.end(), unreachable), retired_.end());
}

void Engine::destroy(Voice* voice) {
    if (voice == mastering_.load()) {
        if (!voices_.empty() || !sources_.empty())
            return;
        // Closing waits for a render in progress; none follows, so nothing mixes from here and
        // the records left in the ring name voices no pass will see.
        backend_->close();
        mastering_.store(nullptr);
        running_.store(false);
        commands_.discard();
        reclaim(true);
        delete graph_.exchange(nullptr);
        delete voice;
        return;
    }
    auto source = std::find(sources_.begin(), sources_.end(), voice);
    if (source != sources_.end()) {
        sources_.erase(source);
    } else {
        auto at = std::find(voices_.begin(), voices_.end(), voice);
        if (at == voices_.end() || is_destination(voice))
            return;
        voices_.erase(at);
    }
    // Once the passes that may have read the old list have ended, nothing touches the voice's
    // buffers again; the object itself stays until the mixer has read every record naming it.
    publish_graph();
    wait_for_passes();
    retired_.push_back({nullptr, voice, 0, commands_.staged_position()});
    reclaim();
}

Result Engine::start_engine() {
    if (!initialized_)
        return error_invalid_call;
    running_.store(mastering_.load() != nullptr);
    return ok;
}

void Engine::stop_engine() {
    running_.store(false);
}

void Engine::apply(Command& command) {
    Voice& voice = *command.voice;
    // Only source voices are sent starts, stops, buffers and ratios.
    auto& source = static_cast<SourceVoice&>(voice);
    switch (command.kind) {
    case Command::Kind::start:
    case Command::Kind::stop:
        source.running_ = command.kind == Command::Kind::start;
        break;
    case Command::Kind::submit:
        source.enqueue(command.queued);
        break;
    case Command::Kind::ratio:
        source.ratio_ = command.ratio;
        break;
    case Command::Kind::matrix:
        voice.set_target_gains(voice.sends_[command.index], command.matrix);
        break;
    case Command::Kind::filter:
        voice.sends_[command.index].target_filter = command.filter;
        break;
    case Command::Kind::effect_parameters:
        voice.effects_[command.index].effect->commit_parameters(command.parameters, command.size);
        break;
    }
}

void Engine::mix_quantum() {
    // Counted before the ring and the list are read: see wait_for_passes.
    passes_begun_.fetch_add(1, std::memory_order_seq_cst);
    commands_.drain([this](Command& command) { apply(command); });
    const MixGraph& graph = *graph_.load(std::memory_order_seq_cst);
    MasteringVoice& mastering = *mastering_.load(std::memory_order_relaxed);
    uint32_t frames = quantum_frames_;
    uint32_t rate = mastering.details_.input_sample_rate;
    std::fill(mastering.input_.begin(), mastering.input_.end(), 0.0f);
    for (Voice* voice : graph.voices)
        std::fill(voice->input_.begin(), voice->input_.end(), 0.0f);

    for (SourceVoice* source : graph.sources) {
        // Gains set while nothing of the voice was heard apply from its first frame.
        bool heard_before = source->heard_;
        source->render(frames, rate);
        // A stopped voice is silent from the quantum its stop applies in: its effects and its
        // sends' filters do not run on, or their state would ring out for a few frames more.
        if (!source->running_)
            continue;
        const float* out = source->run_effects(frames);
        for (Voice::Send& send : source->sends_)
            source->mix_into(send, out, source->output_channels(), frames, !heard_before);
    }
    for (Voice* voice : graph.voices) {
        const float* out = voice->run_effects(frames);
        for (Voice::Send& send : voice->sends_)
            voice->mix_into(send, out, voice->output_channels(), frames, false);
    }
    const float* out = mastering.run_effects(frames);
    // The device takes samples in [-1, 1]: louder mixes clip here, once.
    std::transform(out, out + quantum_.size(), quantum_.begin(),
                   [](float sample) { return std::clamp(sample, -1.0f, 1.0f); });
    for (SourceVoice* source : graph.sources)
        source->publish_state();
    passes_ended_.fetch_add(1, std::memory_order_release);
}

void Engine::render(float* out, uint32_t frames) {
    // Devices call only while the mastering voice exists (between open and close).
    MasteringVoice* mastering = mastering_.load(std::memory_order_acquire);
    if (!mastering)
        return;
    uint32_t channels = mastering->details_.input_channels;
    if (!running_.load(std::memory_order_acquire)) {
        // Changes are still taken in, so calls made while stopped never find the ring full.
        take_in_commands();
        std::fill(out, out + size_t(frames) * channels, 0.0f);
        return;
    }
    while (frames > 0) {
        if (quantum_read_ == quantum_frames_) {
            mix_quantum();
            quantum_read_ = 0;
        }
        uint32_t count = std::min(frames, quantum_frames_ - quantum_read_);
        const float* from = quantum_.data() + size_t(quantum_read_) * channels;
        std::copy(from, from + size_t(count) * channels, out);
        out += size_t(count) * channels;
        quantum_read_ += count;
        frames -= count;
    }
}

void Engine::take_in_commands() {
    // Counted as a pass: see wait_for_passes.
    passes_begun_.fetch_add(1, std::memory_order_seq_cst);
    commands_.drain([this](Command& command) { apply(command); });
    passes_ended_.fetch_add(1, std::memory_order_release);
}

bool Engine::device_paced_by_caller() const {
    return backend_->paced_by_caller();
}

void Engine::advance_device(double seconds) {
    if (mastering_.load() && seconds > 0.0 && std::isfinite(seconds))
        backend_->advance(seconds);
}

Result create_engine(Engine** engine) {
    if (!engine)
        return error_invalid_arg;
    *engine = nullptr;
    std::unique_ptr<AudioBackend> backend = make_test_backend();
    if (!backend) {
        const char* wav = std::getenv("KORVALIN_SOUND_WAV");
        backend = wav && *wav ? make_wav_backend(wav) : make_sdl_backend();
    }
    if (backend->faulted(Fault::engine_creation))
        return error_fail;
    *engine = new Engine(backend.release());
    return ok;
}

} // namespace korvalin::xaudio2
