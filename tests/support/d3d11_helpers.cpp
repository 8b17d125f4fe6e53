/*
 * Gives a test a window to present to, a texture's pixels, and the layer's messages as text. A
 * texture is read through a staging copy made on the device's immediate context, so the read
 * belongs on the thread that uses that context. Messages reach the collector through the sink's
 * user pointer and wait in a locked list until the test takes them.
 */
#include "tests/support/d3d11_helpers.h"

#include <cstring>
#include <utility>

namespace korvalin::test {

using namespace d3d11;

namespace {
int64_t plain_procedure(window::WindowHandle window, uint32_t id, uint64_t first, int64_t second) {
    return window::default_window_procedure(window, id, first, second);
}
} // namespace

window::WindowHandle make_shown_window(int32_t width, int32_t height) {
    // The static's initialiser runs on the first call alone, so later windows share the one class.
    static bool registered = window::register_class({"d3d11_test_window", &plain_procedure, 0, 0});
    (void)registered;
    uint32_t style = window::style::overlapped_window;
    // The rectangle passed in is the client area; the result adds the frame the style needs. For
    // 640 x 480 the client runs from 40, 40 to 680, 520, and the window is created larger so that
    // the client keeps its size.
    window::Rect frame = window::adjust_window_rect({40, 40, 40 + width, 40 + height}, style);
    window::WindowHandle handle =
        window::create_window("d3d11_test_window", "d3d11 test", style, frame.left, frame.top,
                              frame.width(), frame.height(), window::no_window);
    window::show_window(handle, window::ShowCommand::show);
    return handle;
}

RgbaImage read_back(Device& device, Texture2D& texture) {
    Texture2DDesc desc;
    texture.get_desc(&desc);
    Texture2DDesc staging_desc = desc;
    // The copy below fills one subresource, so one mip of one slice is enough. Direct3D 11 allows
    // a staging texture no bind flags, and maps it for reading only with CPU read access.
    staging_desc.MipLevels = staging_desc.ArraySize = 1;
    staging_desc.SampleDesc = {};
    staging_desc.Usage = Usage::staging;
    staging_desc.BindFlags = 0;
    staging_desc.CPUAccessFlags = cpu_access::read;
    staging_desc.MiscFlags = 0;
    Ref<Texture2D> staging;
    if (failed(device.create_texture_2d(&staging_desc, nullptr, staging.put())))
        return {};
    Ref<DeviceContext> context;
    device.get_immediate_context(context.put());
    context->copy_subresource_region(staging.get(), 0, 0, 0, 0, &texture, 0, nullptr);
    MappedSubresource mapped;
    if (failed(context->map(staging.get(), 0, Map::read, 0, &mapped)))
        return {};
    RgbaImage image{desc.Width, desc.Height,
                    std::vector<uint8_t>(size_t(desc.Width) * desc.Height * 4)};
    // Mapped rows lie RowPitch bytes apart, which may be more than the pixels take, while the
    // image is packed. At width 3, row 2 is read from 2 * RowPitch and written at byte 24. Texels
    // are taken to be four bytes.
    for (uint32_t row = 0; row < desc.Height; ++row)
        std::memcpy(&image.pixels[size_t(row) * desc.Width * 4],
                    static_cast<const uint8_t*>(mapped.pData) + size_t(row) * mapped.RowPitch,
                    size_t(desc.Width) * 4);
    context->unmap(staging.get(), 0);
    if (desc.Format == Format::b8g8r8a8_unorm || desc.Format == Format::b8g8r8a8_unorm_srgb)
        for (size_t i = 0; i < image.pixels.size(); i += 4)
            std::swap(image.pixels[i], image.pixels[i + 2]);
    return image;
}

D3D11Messages::D3D11Messages() {
    set_message_sink(collect, this);
}

D3D11Messages::~D3D11Messages() {
    set_message_sink(nullptr, nullptr);
}

void D3D11Messages::collect(void* user, const char* text) {
    auto* self = static_cast<D3D11Messages*>(user);
    std::lock_guard guard(self->lock_);
    self->texts_.push_back(text);
}

std::vector<std::string> D3D11Messages::take() {
    std::lock_guard guard(lock_);
    // Handing over the list and emptying it under one lock means that a message arriving meanwhile
    // is neither lost nor returned twice.
    return std::exchange(texts_, {});
}

} // namespace korvalin::test
