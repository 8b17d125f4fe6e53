// The WAV device end: a file that receives what a device would have played, as 16-bit PCM at the
// mastering voice's rate and channels. It keeps no clock: the caller advances it (once a frame),
// and it renders and writes, on the caller's thread, the whole quanta due by then. So the file
// holds the same audio whether the frames ran on time or stalled, and a stream fed once a frame
// never runs dry because a frame took long. The header is written with zero sizes when the file
// opens and completed when it closes.
#include "platform/xaudio2/audio_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace korvalin::xaudio2 {

namespace {

void put_u16(unsigned char* at, uint32_t value) {
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

void put_u32(unsigned char* at, uint32_t value) {
    put_u16(at, value);
    put_u16(at + 2, value >> 16);
}

// The 44-byte RIFF header of 16-bit PCM with data_bytes of samples.
void wav_header(unsigned char* header, uint32_t rate, uint32_t channels, uint32_t data_bytes) {
    std::copy_n("RIFF", 4, header);
    put_u32(header + 4, 36 + data_bytes);
    std::copy_n("WAVEfmt ", 8, header + 8);
    put_u32(header + 16, 16);
    put_u16(header + 20, format_pcm);
    put_u16(header + 22, channels);
    put_u32(header + 24, rate);
    put_u32(header + 28, rate * channels * 2);
    put_u16(header + 32, channels * 2);
    put_u16(header + 34, 16);
    std::copy_n("data", 4, header + 36);
    put_u32(header + 40, data_bytes);
}

constexpr uint32_t max_data_bytes = 0xFFFFFFFFu - 36;

int16_t to_pcm16(float sample) {
    float clipped = std::clamp(sample, -1.0f, 1.0f);
    return int16_t(std::lrint(clipped * 32767.0f));
}

class WavBackend final : public AudioBackend {
public:
    explicit WavBackend(const char* path) : path_(path) {}
    ~WavBackend() override { close(); }

    bool start() override { return true; }
    uint32_t device_count() const override { return 1; }

    bool device_details(uint32_t index, DeviceDetails& out) const override {
        if (index != 0)
            return false;
        std::string name = "WAV file " + path_;
        out = describe_device("wav", name.c_str(), global_default_device, 2, 0, 44100);
        return true;
    }

    Result open(uint32_t, uint32_t rate, uint32_t channels, RenderFunction render,
                void* user) override {
        file_ = std::fopen(path_.c_str(), "wb");
        if (!file_)
            return error_not_found;
        unsigned char header[44];
        wav_header(header, rate, channels, 0);
        if (std::fwrite(header, 1, sizeof header, file_) != sizeof header) {
            std::fclose(file_);
            file_ = nullptr;
            return error_not_found;
        }
        rate_ = rate;
        channels_ = channels;
        render_ = render;
        user_ = user;
        data_bytes_ = 0;
        full_ = false;
        elapsed_ = 0.0;
        written_frames_ = 0;
        mixed_.assign(size_t(rate / 100) * channels, 0.0f);
        pcm_.assign(mixed_.size(), 0);
        return ok;
    }

    void close() override {
        if (!file_)
            return;
        unsigned char header[44];
        wav_header(header, rate_, channels_, data_bytes_);
        std::fseek(file_, 0, SEEK_SET);
        std::fwrite(header, 1, sizeof header, file_);
        std::fclose(file_);
        file_ = nullptr;
    }

    bool paced_by_caller() const override { return true; }

    void advance(double seconds) override {
        if (!file_)
            return;
        // The time is summed rather than each call's frames, so that steps of no whole number of
        // frames (1/144 s at 44100 Hz) add up without drifting.
        elapsed_ += seconds;
        uint64_t due = uint64_t(elapsed_ * rate_);
        uint32_t frames = rate_ / 100;
        while (written_frames_ + frames <= due) {
            render_(user_, mixed_.data(), frames);
            write_quantum();
            written_frames_ += frames;
        }
    }

private:
    void write_quantum() {
        std::transform(mixed_.begin(), mixed_.end(), pcm_.begin(), to_pcm16);
        uint32_t bytes = uint32_t(pcm_.size() * sizeof(int16_t));
        // A full disk, or the format's 4 GB limit, ends the file where it is: the header then
        // tells the length of what was written whole.
        if (!full_ && data_bytes_ <= max_data_bytes - bytes &&
            std::fwrite(pcm_.data(), 1, bytes, file_) == bytes)
            data_bytes_ += bytes;
        else
            full_ = true;
    }

    std::string path_;
    std::FILE* file_ = nullptr;
    uint32_t rate_ = 0;
    uint32_t channels_ = 0;
    RenderFunction render_ = nullptr;
    void* user_ = nullptr;
    uint32_t data_bytes_ = 0;
    bool full_ = false;
    double elapsed_ = 0.0;
    uint64_t written_frames_ = 0;
    std::vector<float> mixed_;
    std::vector<int16_t> pcm_;
};

} // namespace

std::unique_ptr<AudioBackend> make_wav_backend(const char* path) {
    return std::make_unique<WavBackend>(path);
}

} // namespace korvalin::xaudio2
