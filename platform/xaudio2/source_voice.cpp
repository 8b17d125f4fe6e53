// Source voices: queued PCM buffers resampled to the mastering rate.
//
// The resampler is linear and streams: it holds the two source frames the output lies between
// and the fraction between them, so buffer boundaries and loop points cost nothing special and a
// loop wraps without a seam. Inside a buffer's run up to its next loop point or end, frames are
// decoded a span at a time and interpolated without looking at the queue; only the frame that
// crosses a boundary reads the queue frame by frame. Every call writes its change into the
// engine's ring, so it applies from the next quantum; the queue is a fixed ring on the mixer's
// side, and what the calls report comes from counters the mixer publishes.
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

// The most source frames one interpolated span decodes at a time.
constexpr uint32_t span_frames = 512;

// Converts samples of the voice's format to floats in [-1, 1).
void decode(const uint8_t* at, uint32_t samples, uint16_t bits, float* out) {
    if (bits == 16) {
        for (uint32_t i = 0; i < samples; ++i) {
            int16_t sample = int16_t(uint16_t(at[2 * i] | at[2 * i + 1] << 8));
            out[i] = float(sample) * (1.0f / 32768.0f);
        }
    } else {
        for (uint32_t i = 0; i < samples; ++i)
            out[i] = (float(at[i]) - 128.0f) * (1.0f / 128.0f);
    }
}

// The fraction's weight for the next frame.
float weight(uint64_t position) {
    return float(uint32_t(position)) * (1.0f / 4294967296.0f);
}

// Output frames interpolated from window frames at a 32.32 fixed-point position and step;
// Channels 0 reads the count from channels.
template <uint32_t Channels>
void interpolate(const float* window, uint32_t channels, float* out, uint32_t frames,
                 uint64_t position, uint64_t step) {
    if constexpr (Channels != 0)
        channels = Channels;
    for (uint32_t frame = 0; frame < frames; ++frame, position += step) {
        const float* previous = window + size_t(position >> 32) * channels;
        const float* next = previous + channels;
        float t = weight(position);
        for (uint32_t c = 0; c < channels; ++c)
            out[size_t(frame) * channels + c] = previous[c] + (next[c] - previous[c]) * t;
    }
}

} // namespace

SourceVoice::SourceVoice(Engine& engine, const VoiceDetails& details, const WaveFormat& format,
                         float max_ratio)
    : Voice(engine, details, 0), format_(format), max_ratio_(max_ratio),
      window_(size_t(span_frames + 2) * format.channels) {}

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
    Result collected = collect_sends(sends, true, 0, targets);
    if (failed(collected))
        return collected;
    auto* made = new SourceVoice(*this, {flags, format->channels, format->samples_per_sec}, *format,
                                 max_ratio);
    made->sends_ = std::move(targets);
    attach_effects(*made, effect_chain);
    sources_.push_back(made);
    publish_graph();
    *voice = made;
    return ok;
}

Result SourceVoice::start(uint32_t, uint32_t operation_set) {
    set_running(true, operation_set);
    return ok;
}

Result SourceVoice::stop(uint32_t, uint32_t operation_set) {
    set_running(false, operation_set);
    return ok;
}

void SourceVoice::set_running(bool running, uint32_t operation_set) {
    if (operation_set != commit_now) {
        deferred_set_ = operation_set;
        deferred_running_ = running;
        return;
    }
    engine_.send_command(running ? Engine::Command::Kind::start : Engine::Command::Kind::stop,
                         this);
}

Result Engine::commit_changes(uint32_t operation_set) {
    // Published together, so the mixer takes in every start and stop of the set in one pass.
    for (SourceVoice* source : sources_) {
        if (source->deferred_set_ == commit_now ||
            (operation_set != commit_all && source->deferred_set_ != operation_set))
            continue;
        source->deferred_set_ = commit_now;
        reserve_command(source->deferred_running_ ? Command::Kind::start : Command::Kind::stop,
                        source);
        commands_.stage();
    }
    commands_.publish();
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
    if (submitted_ - finished_.load(std::memory_order_acquire) >= max_buffers_queued)
        return error_invalid_call;
    Engine::Command& command = engine_.reserve_command(Engine::Command::Kind::submit, this);
    command.queued = {*buffer, buffer->play_begin, uint32_t(play_end), buffer->loop_count};
    engine_.commands_.stage();
    engine_.commands_.publish();
    contexts_[submitted_ % max_buffers_queued] = buffer->context;
    submitted_ += 1;
    return ok;
}

Result SourceVoice::discontinuity() {
    // The queue running dry is how a stream ends here; nothing needs smoothing over.
    return ok;
}

void SourceVoice::get_state(VoiceState* state) const {
    uint64_t finished = finished_.load(std::memory_order_acquire);
    state->current_buffer_context =
        submitted_ > finished ? contexts_[finished % max_buffers_queued] : nullptr;
    state->buffers_queued = uint32_t(submitted_ - finished);
    state->samples_played = reported_samples_.load(std::memory_order_acquire);
}

Result SourceVoice::set_frequency_ratio(float ratio, uint32_t) {
    if (std::isnan(ratio))
        return error_invalid_arg;
    requested_ratio_ = std::clamp(ratio, min_frequency_ratio, max_ratio_);
    Engine::Command& command = engine_.reserve_command(Engine::Command::Kind::ratio, this);
    command.ratio = requested_ratio_;
    engine_.commands_.stage();
    engine_.commands_.publish();
    return ok;
}

void SourceVoice::get_frequency_ratio(float* ratio) const {
    *ratio = requested_ratio_;
}

void SourceVoice::enqueue(const Queued& queued) {
    if (queue_count_ == max_buffers_queued)
        return; // submit_source_buffer refuses the buffer that would come here
    queue_[(queue_front_ + queue_count_) % max_buffers_queued] = queued;
    queue_count_ += 1;
}

void SourceVoice::finish_front() {
    queue_front_ = (queue_front_ + 1) % max_buffers_queued;
    queue_count_ -= 1;
    buffers_finished_ += 1;
}

void SourceVoice::publish_state() {
    finished_.store(buffers_finished_, std::memory_order_release);
    reported_samples_.store(samples_played_, std::memory_order_release);
}

bool SourceVoice::read_frame(float* frame) {
    while (queue_count_ > 0) {
        Queued& playing = queue_[queue_front_];
        const Buffer& buffer = playing.buffer;
        uint32_t loop_end =
            buffer.loop_length ? buffer.loop_begin + buffer.loop_length : playing.end;
        if (playing.loops_left > 0 && playing.position == loop_end) {
            if (playing.loops_left != loop_infinite)
                playing.loops_left -= 1;
            playing.position = buffer.loop_begin;
        }
        if (playing.position < playing.end) {
            decode(buffer.audio_data + size_t(playing.position) * format_.block_align,
                   format_.channels, format_.bits_per_sample, frame);
            playing.position += 1;
            return true;
        }
        finish_front();
    }
    return false;
}

uint32_t SourceVoice::render_span(float* out, uint32_t frames, uint64_t step) {
    if (queue_count_ == 0)
        return 0;
    Queued& playing = queue_[queue_front_];
    const Buffer& buffer = playing.buffer;
    uint32_t run_end = playing.end;
    if (playing.loops_left > 0)
        run_end = buffer.loop_length ? buffer.loop_begin + buffer.loop_length : playing.end;
    if (playing.position >= run_end)
        return 0;
    // Frame k lies between window frames i and i + 1, i = (fraction + k step) >> 32, and the
    // window holds previous_, next_ and `decoded` frames of the run: the frames that stay
    // inside it are those whose position after them reads no further than the window's end.
    uint32_t channels = format_.channels;
    uint32_t capacity = uint32_t(window_.size() / channels) - 2;
    uint64_t wanted = (fraction_ + uint64_t(frames) * step) >> 32;
    uint32_t decoded = uint32_t(
        std::min<uint64_t>(std::min<uint64_t>(run_end - playing.position, capacity), wanted));
    uint64_t limit = ((uint64_t(decoded) + 1) << 32) - fraction_;
    uint32_t count = uint32_t(std::min<uint64_t>(frames, (limit - 1) / step));
    if (count == 0)
        return 0;

    float* window = window_.data();
    std::copy(previous_, previous_ + channels, window);
    std::copy(next_, next_ + channels, window + channels);
    decode(buffer.audio_data + size_t(playing.position) * format_.block_align, decoded * channels,
           format_.bits_per_sample, window + 2 * channels);
    if (channels == 1)
        interpolate<1>(window, channels, out, count, fraction_, step);
    else if (channels == 2)
        interpolate<2>(window, channels, out, count, fraction_, step);
    else
        interpolate<0>(window, channels, out, count, fraction_, step);

    uint64_t end = fraction_ + uint64_t(count) * step;
    uint32_t advanced = uint32_t(end >> 32);
    fraction_ = uint32_t(end);
    if (advanced > 0) {
        std::copy_n(window + size_t(advanced) * channels, channels, previous_);
        std::copy_n(window + size_t(advanced + 1) * channels, channels, next_);
        playing.position += advanced;
        samples_played_ += advanced;
        dry_ = false;
    }
    return count;
}

void SourceVoice::render_frame(float* out, uint64_t step) {
    uint32_t channels = format_.channels;
    float t = weight(fraction_);
    for (uint32_t c = 0; c < channels; ++c)
        out[c] = previous_[c] + (next_[c] - previous_[c]) * t;
    uint64_t position = fraction_ + step;
    fraction_ = uint32_t(position);
    for (uint64_t advance = position >> 32; advance > 0; --advance) {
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

void SourceVoice::render(uint32_t frames, uint32_t output_rate) {
    uint32_t channels = format_.channels;
    float* out = input_.data();
    if (!running_) {
        std::fill(input_.begin(), input_.end(), 0.0f);
        heard_ = false;
        return;
    }
    if (!primed_) {
        // The first output frame is the first source frame exactly.
        if (queue_count_ == 0) {
            std::fill(input_.begin(), input_.end(), 0.0f);
            heard_ = false;
            return;
        }
        read_frame(previous_);
        if (!read_frame(next_))
            std::fill(next_, next_ + channels, 0.0f);
        fraction_ = 0;
        primed_ = true;
        dry_ = false;
    }
    // The source frames per output frame in 32.32 fixed point.
    uint64_t step =
        std::max<uint64_t>(1, uint64_t(std::llround(double(format_.samples_per_sec) * ratio_ /
                                                    output_rate * 4294967296.0)));
    uint32_t frame = 0;
    while (frame < frames) {
        uint32_t spanned = render_span(out + size_t(frame) * channels, frames - frame, step);
        if (spanned == 0) {
            render_frame(out + size_t(frame) * channels, step);
            spanned = 1;
        }
        frame += spanned;
    }
    heard_ = true;
}

} // namespace korvalin::xaudio2
