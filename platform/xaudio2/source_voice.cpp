// Source voices: queued PCM buffers read frame by frame and resampled to the mastering rate.
//
// The resampler is linear and streams: it holds the two source frames the output lies between
// and the fraction between them, so buffer boundaries and loop points cost nothing special and a
// loop wraps without a seam. Every call takes the engine's graph lock, which a mixing pass holds,
// so a change applies from the next quantum.
#include "platform/xaudio2/xaudio2.h"

#include "platform/xaudio2/audio_backend.h"

#include <algorithm>
#include <cmath>

namespace korvalin::xaudio2 {

namespace {

bool playable(const WaveFormat& format) {
    return format.format_tag == format_pcm && format.channels >= 1 &&
           format.channels <= max_channels &&
           (format.bits_per_sample == 8 || format.bits_per_sample == 16) &&
           format.block_align == format.channels * format.bits_per_sample / 8 &&
           format.samples_per_sec >= min_sample_rate && format.samples_per_sec <= max_sample_rate;
}

} // namespace

SourceVoice::SourceVoice(Engine& engine, const VoiceDetails& details, const WaveFormat& format,
                         float max_ratio)
    : Voice(engine, details, 0), format_(format), max_ratio_(max_ratio) {}

Result Engine::create_source_voice(SourceVoice** voice, const WaveFormat* format, uint32_t flags,
                                   float max_ratio, const void*, const VoiceSends* sends,
                                   const EffectChain* effect_chain) {
    if (!voice)
        return error_invalid_arg;
    *voice = nullptr;
    if (!initialized_ || !mastering_)
        return error_invalid_call;
    if (!format || !playable(*format))
        return error_invalid_call;
    if (!(max_ratio >= min_frequency_ratio && max_ratio <= max_frequency_ratio))
        return error_invalid_arg;
    Result checked = check_effect_chain(effect_chain, format->channels);
    if (failed(checked))
        return checked;
    std::vector<Voice::Send> targets;
    std::lock_guard<std::mutex> lock(graph_lock_);
    Result collected = collect_sends(sends, true, 0, targets);
    if (failed(collected))
        return collected;
    auto* made = new SourceVoice(*this, {flags, format->channels, format->samples_per_sec}, *format,
                                 max_ratio);
    made->sends_ = std::move(targets);
    attach_effects(*made, effect_chain);
    sources_.push_back(made);
    *voice = made;
    return ok;
}

Result SourceVoice::start(uint32_t, uint32_t) {
    std::lock_guard<std::mutex> lock(engine_.graph_lock_);
    running_ = true;
    return ok;
}

Result SourceVoice::stop(uint32_t, uint32_t) {
    std::lock_guard<std::mutex> lock(engine_.graph_lock_);
    running_ = false;
    return ok;
}

Result SourceVoice::submit_source_buffer(const Buffer* buffer) {
    if (!buffer || !buffer->audio_data || buffer->audio_bytes == 0)
        return error_invalid_arg;
    uint32_t frames = buffer->audio_bytes / format_.block_align;
    uint64_t play_end =
        buffer->play_length ? uint64_t(buffer->play_begin) + buffer->play_length : frames;
    if (buffer->audio_bytes % format_.block_align != 0 || play_end > frames ||
        buffer->play_begin >= play_end)
        return error_invalid_arg;
    if (buffer->loop_count > 0) {
        uint64_t loop_end =
            buffer->loop_length ? uint64_t(buffer->loop_begin) + buffer->loop_length : play_end;
        if (buffer->loop_begin >= loop_end || loop_end > play_end ||
            (buffer->loop_count != loop_infinite && buffer->loop_count > 254))
            return error_invalid_arg;
    }
    std::lock_guard<std::mutex> lock(engine_.graph_lock_);
    if (queue_.size() >= max_buffers_queued)
        return error_invalid_call;
    queue_.push_back({*buffer, buffer->play_begin, uint32_t(play_end), buffer->loop_count});
    return ok;
}

Result SourceVoice::discontinuity() {
    // The queue running dry is how a stream ends here; nothing needs smoothing over.
    return ok;
}

void SourceVoice::get_state(VoiceState* state) const {
    std::lock_guard<std::mutex> lock(engine_.graph_lock_);
    state->current_buffer_context = queue_.empty() ? nullptr : queue_.front().buffer.context;
    state->buffers_queued = uint32_t(queue_.size());
    state->samples_played = samples_played_;
}

Result SourceVoice::set_frequency_ratio(float ratio, uint32_t) {
    if (std::isnan(ratio))
        return error_invalid_arg;
    std::lock_guard<std::mutex> lock(engine_.graph_lock_);
    ratio_ = std::clamp(ratio, min_frequency_ratio, max_ratio_);
    return ok;
}

void SourceVoice::get_frequency_ratio(float* ratio) const {
    std::lock_guard<std::mutex> lock(engine_.graph_lock_);
    *ratio = ratio_;
}

bool SourceVoice::read_frame(float* frame) {
    while (!queue_.empty()) {
        Queued& playing = queue_.front();
        const Buffer& buffer = playing.buffer;
        uint32_t loop_end =
            buffer.loop_length ? buffer.loop_begin + buffer.loop_length : playing.end;
        if (playing.loops_left > 0 && playing.position == loop_end) {
            if (playing.loops_left != loop_infinite)
                playing.loops_left -= 1;
            playing.position = buffer.loop_begin;
        }
        if (playing.position < playing.end) {
            uint32_t channels = format_.channels;
            const uint8_t* at = buffer.audio_data + size_t(playing.position) * format_.block_align;
            if (format_.bits_per_sample == 16) {
                for (uint32_t c = 0; c < channels; ++c) {
                    int16_t sample = int16_t(uint16_t(at[2 * c] | at[2 * c + 1] << 8));
                    frame[c] = float(sample) * (1.0f / 32768.0f);
                }
            } else {
                for (uint32_t c = 0; c < channels; ++c)
                    frame[c] = (float(at[c]) - 128.0f) * (1.0f / 128.0f);
            }
            playing.position += 1;
            return true;
        }
        queue_.erase(queue_.begin());
    }
    return false;
}

void SourceVoice::render(uint32_t frames, uint32_t output_rate) {
    uint32_t channels = format_.channels;
    float* out = input_.data();
    if (!running_) {
        std::fill(input_.begin(), input_.end(), 0.0f);
        return;
    }
    if (!primed_) {
        // The first output frame is the first source frame exactly.
        if (queue_.empty()) {
            std::fill(input_.begin(), input_.end(), 0.0f);
            return;
        }
        read_frame(previous_);
        if (!read_frame(next_))
            std::fill(next_, next_ + channels, 0.0f);
        fraction_ = 0.0;
        primed_ = true;
        dry_ = false;
    }
    double step = double(format_.samples_per_sec) * ratio_ / output_rate;
    for (uint32_t frame = 0; frame < frames; ++frame) {
        float t = float(fraction_);
        for (uint32_t c = 0; c < channels; ++c)
            out[size_t(frame) * channels + c] = previous_[c] + (next_[c] - previous_[c]) * t;
        fraction_ += step;
        while (fraction_ >= 1.0) {
            fraction_ -= 1.0;
            samples_played_ += 1;
            std::copy(next_, next_ + channels, previous_);
            if (read_frame(next_)) {
                dry_ = false;
            } else {
                // The last frame fades to silence; once it has played, audio that comes later
                // starts afresh from its own first frame.
                std::fill(next_, next_ + channels, 0.0f);
                if (dry_)
                    primed_ = false;
                dry_ = true;
            }
        }
    }
}

} // namespace korvalin::xaudio2
