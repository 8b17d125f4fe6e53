// The SDL2 device end: the default output device (index 0) and the others SDL lists, opened for
// float frames at the mastering voice's rate and channels (SDL converts when the hardware wants
// another format), mixed on SDL's callback thread. When SDL reports the open device removed, the
// default device has changed for the sound system: the notifier tells its clients at once, from
// the thread that queued the event.
#include "platform/xaudio2/audio_backend.h"
#include "platform/xaudio2/device_notifier.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace korvalin::xaudio2 {

namespace {

// What a driver that reports no format of its own (the dummy driver) is taken to play.
constexpr uint32_t fallback_rate = 48000;
constexpr uint32_t fallback_channels = 2;

struct ListedDevice {
    std::string name;
    uint32_t channels;
    uint32_t rate;
};

ListedDevice listed(const char* name, const SDL_AudioSpec& format) {
    return {name ? name : "",
            format.channels ? std::min<uint32_t>(format.channels, 255u) : fallback_channels,
            format.freq > 0 ? uint32_t(format.freq) : fallback_rate};
}

class SdlBackend final : public AudioBackend {
public:
    ~SdlBackend() override {
        close();
        if (started_)
            SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS);
    }

    bool start() override {
        // Without an audio driver there is no device, which is not an engine failure.
        started_ = SDL_InitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS) == 0;
        if (!started_)
            return true;
        char* default_name = nullptr;
        SDL_AudioSpec format{};
        if (SDL_GetDefaultAudioInfo(&default_name, &format, 0) == 0) {
            devices_.push_back(listed(default_name, format));
            SDL_free(default_name);
        }
        int count = SDL_GetNumAudioDevices(0);
        for (int i = 0; i < count; ++i) {
            const char* name = SDL_GetAudioDeviceName(i, 0);
            if (!name || (!devices_.empty() && devices_[0].name == name))
                continue;
            SDL_AudioSpec device_spec{};
            if (SDL_GetAudioDeviceSpec(i, 0, &device_spec) != 0)
                device_spec = {};
            devices_.push_back(listed(name, device_spec));
        }
        return true;
    }

    uint32_t device_count() const override { return uint32_t(devices_.size()); }

    bool device_details(uint32_t index, DeviceDetails& out) const override {
        if (index >= devices_.size())
            return false;
        const ListedDevice& device = devices_[index];
        std::string id = "sdl:" + device.name;
        out = describe_device(id.c_str(), device.name.c_str(),
                              index == 0 ? global_default_device : not_default_device,
                              device.channels, 0, device.rate);
        return true;
    }

    Result open(uint32_t index, uint32_t rate, uint32_t channels, RenderFunction render,
                void* user) override {
        if (index >= devices_.size())
            return error_not_found;
        render_ = render;
        user_ = user;
        channels_ = channels;
        SDL_AudioSpec wanted{};
        wanted.freq = int(rate);
        wanted.format = AUDIO_F32SYS;
        wanted.channels = uint8_t(channels);
        wanted.samples = 1024;
        wanted.callback = &SdlBackend::fill;
        wanted.userdata = this;
        SDL_AudioSpec obtained{};
        // Index 0 is whatever the system calls its default device now.
        const char* name = index == 0 ? nullptr : devices_[index].name.c_str();
        device_ = SDL_OpenAudioDevice(name, 0, &wanted, &obtained, 0);
        if (device_ == 0)
            return error_not_found;
        SDL_AddEventWatch(&SdlBackend::watch, this);
        SDL_PauseAudioDevice(device_, 0);
        return ok;
    }

    void close() override {
        if (device_ == 0)
            return;
        SDL_DelEventWatch(&SdlBackend::watch, this);
        // Returns once the callback has finished for good.
        SDL_CloseAudioDevice(device_);
        device_ = 0;
    }

private:
    static void SDLCALL fill(void* backend, Uint8* stream, int bytes) {
        auto* self = static_cast<SdlBackend*>(backend);
        std::memset(stream, 0, size_t(bytes));
        uint32_t frame_bytes = uint32_t(sizeof(float)) * self->channels_;
        self->render_(self->user_, reinterpret_cast<float*>(stream), uint32_t(bytes) / frame_bytes);
    }

    static int SDLCALL watch(void* backend, SDL_Event* event) {
        auto* self = static_cast<SdlBackend*>(backend);
        if (event->type == SDL_AUDIODEVICEREMOVED && !event->adevice.iscapture &&
            event->adevice.which == self->device_)
            notify_default_device_changed();
        return 0;
    }

    std::vector<ListedDevice> devices_;
    bool started_ = false;
    SDL_AudioDeviceID device_ = 0;
    uint32_t channels_ = 0;
    RenderFunction render_ = nullptr;
    void* user_ = nullptr;
};

} // namespace

std::unique_ptr<AudioBackend> make_sdl_backend() {
    return std::make_unique<SdlBackend>();
}

} // namespace korvalin::xaudio2
