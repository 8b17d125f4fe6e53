// Stands in for the graphics driver's stereo interface, which this platform does not have: it
// never initialises, so the renderer reports stereo as unavailable.
//
// Stateless; any thread.
#pragma once

#include <cstdint>

namespace korvalin::nvapi {

// The interface's status numbers.
using Status = int32_t;
constexpr Status ok = 0;
constexpr Status error = -1;
constexpr Status library_not_found = -2;
constexpr Status api_not_initialized = -4;

using StereoHandle = void*;

// library_not_found: there is no driver interface to load.
Status initialize();
// api_not_initialized; enabled becomes false.
Status stereo_is_enabled(bool* enabled);
// api_not_initialized; handle becomes null.
Status stereo_create_handle(void* device, StereoHandle* handle);
Status stereo_destroy_handle(StereoHandle handle);

} // namespace korvalin::nvapi
