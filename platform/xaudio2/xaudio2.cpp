#include "platform/xaudio2/xaudio2.h"

#include "platform/xaudio2/audio_backend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    std::lock_guard<std::mutex> lock(engine_.graph_lock_);
    if (effect_index >= effects_.size() || !parameters)
        return error_invalid_arg;
    if (engine_.backend_->faulted(Fault::effect_parameters))
        return error_fail;
    Result result = effects_[effect_index].effect->set_parameters(parameters, size);
    if (!failed(result))
        changed_ = true;
    return result;
}

Result Voice::get_effect_parameters(uint32_t effect_index, void* parameters, uint32_t size) const {
    std::lock_guard<std::mutex> lock(engine_.graph_lock_);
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
    std::lock_guard<std::mutex> lock(engine_.graph_lock_);
    Send* send = find_send(destination);
    if (!send || !matrix || source_channels != output_channels() ||
        destination_channels != send->destination->details_.input_channels)
        return error_invalid_arg;
    std::copy_n(matrix, size_t(source_channels) * destination_channels, send->pending_matrix);
    send->pending_has_matrix = true;
    send->changed = true;
    changed_ = true;
    return ok;
}

Result Voice::set_output_filter_parameters(Voice* destination, const FilterParameters* parameters,
                                           uint32_t) {
    std::lock_guard<std::mutex> lock(engine_.graph_lock_);
    Send* send = find_send(destination);
    if (!send || !parameters)
        return error_invalid_arg;
    if (!(send->flags & send_use_filter))
        return error_invalid_call;
    if (uint32_t(parameters->type) > uint32_t(FilterType::high_pass) ||
        !(parameters->frequency >= 0.0f && parameters->frequency <= max_filter_frequency) ||
        !(parameters->one_over_q > 0.0f && parameters->one_over_q <= max_filter_one_over_q))
        return error_invalid_arg;
    send->pending_filter = *parameters;
    send->changed = true;
    changed_ = true;
    return ok;
}

void Voice::apply_changes() {
    if (!changed_)
        return;
    for (Send& send : sends_) {
        if (!send.changed)
            continue;
        send.has_matrix = send.pending_has_matrix;
        std::copy_n(send.pending_matrix, max_channels * max_channels, send.matrix);
        send.filter = send.pending_filter;
        send.changed = false;
    }
    for (EffectSlot& slot : effects_)
        slot.effect->commit_parameters();
    changed_ = false;
}

namespace {

// The state-variable filter (low += f band; band += f high; high = x - low - q band) over frames
// of the voice's channels, each channel with its own state. The updates are expanded so each
// new state is one step from the old ones: band' = (1 - f q) band - f low + f x and low' =
// (1 - f^2) low + f (1 - f q) band + f^2 x, which halves the chain of dependent operations a
// sample waits on. Channels 0 reads the count from channels.
template <uint32_t Channels, FilterType Type>
void filter_frames(const float* in, uint32_t channels, float* out, uint32_t frames, float f,
                   float q, float* low_state, float* band_state) {
    if constexpr (Channels != 0)
        channels = Channels;
    const float band_band = 1.0f - f * q;
    const float low_low = 1.0f - f * f;
    const float low_band = f * band_band;
    const float f2 = f * f;
    // Plain copies, not copy_n: as a block copy the state can end up in integer registers.
    float low[max_channels];
    float band[max_channels];
    for (uint32_t c = 0; c < channels; ++c) {
        low[c] = low_state[c];
        band[c] = band_state[c];
    }
    for (uint32_t frame = 0; frame < frames; ++frame) {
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

template <FilterType Type>
void filter_frames(const float* in, uint32_t channels, float* out, uint32_t frames, float f,
                   float q, float* low, float* band) {
    if (channels == 1)
        filter_frames<1, Type>(in, channels, out, frames, f, q, low, band);
    else if (channels == 2)
        filter_frames<2, Type>(in, channels, out, frames, f, q, low, band);
    else
        filter_frames<0, Type>(in, channels, out, frames, f, q, low, band);
}

// Adds frames of `from` channels, through gains at [to channel x from + from channel], into
// frames of `to` channels. The common shapes get fixed counts (From and To; 0 reads the
// argument) so every gain stays in a register and each frame is one run of stores.
template <uint32_t From, uint32_t To>
void add_through_matrix(const float* in, uint32_t from, float* into, uint32_t to,
                        const float* matrix, uint32_t frames) {
    if constexpr (From != 0)
        from = From;
    if constexpr (To != 0)
        to = To;
    // A copy: the compiler cannot keep gains in registers that stores to into might change.
    float gains[max_channels * max_channels];
    std::copy_n(matrix, size_t(from) * to, gains);
    for (uint32_t frame = 0; frame < frames; ++frame) {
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

template <uint32_t From>
void add_through_matrix(const float* in, uint32_t from, float* into, uint32_t to,
                        const float* gains, uint32_t frames) {
    switch (to) {
    case 1:
        return add_through_matrix<From, 1>(in, from, into, to, gains, frames);
    case 2:
        return add_through_matrix<From, 2>(in, from, into, to, gains, frames);
    case 6:
        return add_through_matrix<From, 6>(in, from, into, to, gains, frames);
    case 8:
        return add_through_matrix<From, 8>(in, from, into, to, gains, frames);
    default:
        return add_through_matrix<From, 0>(in, from, into, to, gains, frames);
    }
}

} // namespace

void Voice::mix_into(Send& send, const float* out, uint32_t from, uint32_t frames) {
    Voice& target = *send.destination;
    uint32_t to = target.details_.input_channels;
    // A low-pass at the top frequency passes everything: the filter runs only when it shapes.
    bool filtered =
        (send.flags & send_use_filter) && !(send.filter.type == FilterType::low_pass &&
                                            send.filter.frequency >= max_filter_frequency);
    if (filtered) {
        // One filter on every channel commutes with the matrix, so filtering the voice's own
        // channels before the matrix gives the send's filtered output with fewer filters when
        // the destination has more channels than the voice.
        const float f = send.filter.frequency;
        const float q = send.filter.one_over_q;
        float* filtered_out = filtered_.data();
        switch (send.filter.type) {
        case FilterType::low_pass:
            filter_frames<FilterType::low_pass>(out, from, filtered_out, frames, f, q, send.low,
                                                send.band);
            break;
        case FilterType::band_pass:
            filter_frames<FilterType::band_pass>(out, from, filtered_out, frames, f, q, send.low,
                                                 send.band);
            break;
        case FilterType::high_pass:
            filter_frames<FilterType::high_pass>(out, from, filtered_out, frames, f, q, send.low,
                                                 send.band);
            break;
        }
        out = filtered_out;
    }
    float gains[max_channels * max_channels];
    for (uint32_t c = 0; c < to; ++c) {
        for (uint32_t i = 0; i < from; ++i) {
            gains[c * from + i] = send.has_matrix ? send.matrix[size_t(c) * from + i]
                                  : from == 1     ? 1.0f
                                  : i == c        ? 1.0f
                                                  : 0.0f;
        }
    }
    float* into = target.input_.data();
    if (from == 1)
        add_through_matrix<1>(out, from, into, to, gains, frames);
    else if (from == 2)
        add_through_matrix<2>(out, from, into, to, gains, frames);
    else
        add_through_matrix<0>(out, from, into, to, gains, frames);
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
    for (Voice* voice : sources_)
        delete voice;
    for (Voice* voice : voices_)
        delete voice;
    delete mastering_;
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

    {
        // The voice is in place, silent, before the device's thread can first ask for frames.
        std::lock_guard<std::mutex> lock(graph_lock_);
        quantum_frames_ = rate / 100;
        quantum_read_ = quantum_frames_;
        quantum_.assign(size_t(quantum_frames_) * channels, 0.0f);
        mastering_ = new MasteringVoice(*this, {flags, channels, rate}, 0);
        attach_effects(*mastering_, effect_chain);
        running_ = false;
    }
    Result opened = backend_->open(
        device_index, rate, channels,
        [](void* engine, float* out, uint32_t frames) {
            static_cast<Engine*>(engine)->render(out, frames);
        },
        this);
    std::lock_guard<std::mutex> lock(graph_lock_);
    if (failed(opened)) {
        delete mastering_;
        mastering_ = nullptr;
        return opened;
    }
    running_ = true;
    *voice = mastering_;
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
    if (input_sample_rate != mastering_->details_.input_sample_rate)
        return error_invalid_arg;
    Result checked = check_effect_chain(effect_chain, input_channels);
    if (failed(checked))
        return checked;
    std::vector<Voice::Send> targets;
    {
        std::lock_guard<std::mutex> lock(graph_lock_);
        Result collected = collect_sends(sends, false, processing_stage, targets);
        if (failed(collected))
            return collected;
    }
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
    if (!sends) {
        targets.emplace_back(mastering_, 0);
        return ok;
    }
    if (sends->send_count > 0 && !sends->sends)
        return error_invalid_arg;
    for (uint32_t i = 0; i < sends->send_count; ++i) {
        Voice* target = sends->sends[i].output_voice;
        bool listed = target == mastering_ ||
                      std::find(voices_.begin(), voices_.end(), target) != voices_.end();
        if (!listed)
            return error_invalid_arg;
        // A submix feeds only voices that run after it; sources run before every submix.
        if (!source && target != mastering_ && target->processing_stage_ <= processing_stage)
            return error_invalid_call;
        targets.emplace_back(target, sends->sends[i].flags);
    }
    return ok;
}

void Engine::add_voice(Voice* voice) {
    std::lock_guard<std::mutex> lock(graph_lock_);
    auto later =
        std::upper_bound(voices_.begin(), voices_.end(), voice, [](const Voice* a, const Voice* b) {
            return a->processing_stage_ < b->processing_stage_;
        });
    voices_.insert(later, voice);
    graph_changed_ = true;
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

namespace {

template <class T> void erase_one(std::vector<T*>& list, const void* item) {
    auto at = std::find(list.begin(), list.end(), item);
    if (at != list.end())
        list.erase(at);
}

} // namespace

void Engine::destroy(Voice* voice) {
    if (voice == mastering_) {
        {
            std::lock_guard<std::mutex> lock(graph_lock_);
            if (!voices_.empty() || !sources_.empty())
                return;
        }
        // Closing waits for a render in progress.
        backend_->close();
        std::lock_guard<std::mutex> mixing(mix_lock_);
        std::lock_guard<std::mutex> lock(graph_lock_);
        mastering_ = nullptr;
        running_ = false;
        delete voice;
        return;
    }
    // Taking the mixing lock waits for a mixing pass in progress: once it is held, nothing
    // touches the voice or its buffers again.
    std::lock_guard<std::mutex> mixing(mix_lock_);
    std::lock_guard<std::mutex> lock(graph_lock_);
    auto source = std::find(sources_.begin(), sources_.end(), voice);
    if (source != sources_.end()) {
        sources_.erase(source);
        erase_one(mixed_sources_, voice);
        delete voice;
        return;
    }
    auto at = std::find(voices_.begin(), voices_.end(), voice);
    if (at == voices_.end() || is_destination(voice))
        return;
    voices_.erase(at);
    erase_one(mixed_voices_, voice);
    delete voice;
}

Result Engine::start_engine() {
    std::lock_guard<std::mutex> lock(graph_lock_);
    if (!initialized_)
        return error_invalid_call;
    running_ = mastering_ != nullptr;
    return ok;
}

void Engine::stop_engine() {
    std::lock_guard<std::mutex> lock(graph_lock_);
    running_ = false;
}

void Engine::apply_changes() {
    if (graph_changed_) {
        mixed_sources_ = sources_;
        mixed_voices_ = voices_;
        graph_changed_ = false;
    }
    for (SourceVoice* source : mixed_sources_)
        source->apply_source_changes();
    for (Voice* voice : mixed_voices_)
        voice->apply_changes();
    mastering_->apply_changes();
}

void Engine::mix_quantum() {
    std::lock_guard<std::mutex> mixing(mix_lock_);
    {
        std::lock_guard<std::mutex> lock(graph_lock_);
        apply_changes();
    }
    uint32_t frames = quantum_frames_;
    uint32_t rate = mastering_->details_.input_sample_rate;
    std::fill(mastering_->input_.begin(), mastering_->input_.end(), 0.0f);
    for (Voice* voice : mixed_voices_)
        std::fill(voice->input_.begin(), voice->input_.end(), 0.0f);

    for (SourceVoice* source : mixed_sources_) {
        // A stopped voice is silent from the quantum its stop applies in: its effects and its
        // sends' filters do not run on, or their state would ring out for a few frames more.
        if (!source->running_)
            continue;
        source->render(frames, rate);
        const float* out = source->run_effects(frames);
        for (Voice::Send& send : source->sends_)
            source->mix_into(send, out, source->output_channels(), frames);
    }
    for (Voice* voice : mixed_voices_) {
        const float* out = voice->run_effects(frames);
        for (Voice::Send& send : voice->sends_)
            voice->mix_into(send, out, voice->output_channels(), frames);
    }
    const float* out = mastering_->run_effects(frames);
    // The device takes samples in [-1, 1]: louder mixes clip here, once.
    std::transform(out, out + quantum_.size(), quantum_.begin(),
                   [](float sample) { return std::clamp(sample, -1.0f, 1.0f); });
    std::lock_guard<std::mutex> lock(graph_lock_);
    for (SourceVoice* source : mixed_sources_)
        source->publish_state();
}

void Engine::render(float* out, uint32_t frames) {
    bool running;
    uint32_t channels;
    {
        std::lock_guard<std::mutex> lock(graph_lock_);
        // Devices call only while the mastering voice exists (between open and close).
        if (!mastering_)
            return;
        running = running_;
        channels = mastering_->details_.input_channels;
    }
    if (!running) {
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
