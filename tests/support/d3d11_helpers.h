// What tests of the Direct3D 11 layer, and of the renderer on it, share: a shown window to make a
// swap chain for, the read-back of a texture into an RGBA image, and a count of the layer's
// messages that a test compares before and after.
#pragma once

#include "platform/d3d11/d3d11.h"
#include "platform/window/window_layer.h"
#include "tests/support/golden_image.h"

#include <mutex>
#include <string>
#include <vector>

namespace korvalin::test {

// A shown top-level window of the window layer whose client area is width x height.
window::WindowHandle make_shown_window(int32_t width, int32_t height);

// Mip 0 of slice 0, copied through a staging texture: 8-bit RGBA or BGRA formats come back as
// RGBA. An empty image when the copy or the map fails.
RgbaImage read_back(d3d11::Device& device, d3d11::Texture2D& texture);

// Collects the layer's messages (validation-layer messages included) while it lives, instead of
// letting them reach standard error. One at a time.
class D3D11Messages {
public:
    D3D11Messages();
    ~D3D11Messages();
    D3D11Messages(const D3D11Messages&) = delete;
    D3D11Messages& operator=(const D3D11Messages&) = delete;

    // The messages since the last take, which are then forgotten.
    std::vector<std::string> take();

private:
    static void collect(void* user, const char* text);
    std::mutex lock_;
    std::vector<std::string> texts_;
};

} // namespace korvalin::test
