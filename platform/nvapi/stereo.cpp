/*
 * Answers as on a machine without the library: initialize finds none, and the stereo calls report
 * it uninitialised, clearing any output they are given.
 */
#include "platform/nvapi/stereo.h"

namespace korvalin::nvapi {

Status initialize() {
    return library_not_found;
}

Status stereo_is_enabled(bool* enabled) {
    if (enabled)
        *enabled = false;
    return api_not_initialized;
}

Status stereo_create_handle(void*, StereoHandle* handle) {
    if (handle)
        *handle = nullptr;
    return api_not_initialized;
}

Status stereo_destroy_handle(StereoHandle) {
    return api_not_initialized;
}

} // namespace korvalin::nvapi
