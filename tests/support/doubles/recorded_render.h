// RecordedRender: a render interface over a RecordingRenderDevice, with a job pool of one worker
// of its own, initialised, for tests that make resources through a real render interface and
// read what reached the device. Header-only; built, used and destroyed on one thread, the
// interface before its pool.
#pragma once

#include "renderer/render_interface.h"
#include "tests/support/doubles/recording_render_device.h"
#include "tests/support/job_pool.h"

#include <memory>

namespace korvalin::test {

struct RecordedRender {
    RecordedRender() {
        services.jobs = &pool.jobs;
        services.threads = &pool.registry;
        services.make_device = RecordingRenderDevice::make;
        services.make_device_user = &device;
        render = std::make_unique<RenderInterface>(services);
        render->initialize_device(&device_settings);
    }

    JobPool pool{1};
    RenderServices services;
    RenderDeviceSettings device_settings;
    RecordingRenderDevice* device = nullptr;
    std::unique_ptr<RenderInterface> render;
};

} // namespace korvalin::test
