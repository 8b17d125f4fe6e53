// The device end of an engine: where the mastering voice's frames go. One backend per engine,
// picked by create_engine; the engine owns it.
//
// Threads: start, the device queries, open, advance and close run on the engine's calling thread.
// Between open and close SDL's callback thread calls the render function; the WAV writer calls it
// from advance, on the calling thread; the test device leaves the calls to the test. close
// returns once no render call is in progress and none will follow.
#pragma once

#include "platform/xaudio2/xaudio2.h"

#include <memory>

namespace korvalin::xaudio2 {

using RenderFunction = void (*)(void* user, float* out, uint32_t frames);

// Failures a test device can be told to report; a real backend reports none.
enum class Fault { engine_creation, initialize, submix_voice, effect_parameters };

class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    // Finds the devices; false when the engine cannot initialise. Having no device is not a
    // failure here: the device count is then 0.
    virtual bool start() = 0;
    virtual uint32_t device_count() const = 0;
    virtual bool device_details(uint32_t index, DeviceDetails& out) const = 0;
    // Opens device index for interleaved float frames of this rate and channel count.
    virtual Result open(uint32_t index, uint32_t rate, uint32_t channels, RenderFunction render,
                        void* user) = 0;
    virtual void close() = 0;
    virtual bool faulted(Fault) const { return false; }
    // A device that keeps no clock of its own (the WAV writer) is paced by its caller: advance
    // renders what is due once seconds more have passed since it opened. Devices with a clock
    // ignore it.
    virtual bool paced_by_caller() const { return false; }
    virtual void advance(double) {}
};

// Null when no test device is installed.
std::unique_ptr<AudioBackend> make_test_backend();
std::unique_ptr<AudioBackend> make_wav_backend(const char* path);
std::unique_ptr<AudioBackend> make_sdl_backend();

// A device entry filled the same way by every backend.
DeviceDetails describe_device(const char* id, const char* name, uint32_t role, uint32_t channels,
                              uint32_t channel_mask, uint32_t rate);

} // namespace korvalin::xaudio2
