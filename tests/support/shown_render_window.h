// ShownRenderWindow: a render window over a shown top-level window of the window layer, for tests
// that make swap chains for it as the application's windows have them made. It asks nothing of
// the renderer and ignores what the renderer asks of it. Main thread only.
#pragma once

#include "renderer/core/render_window.h"
#include "tests/support/d3d11_helpers.h"

namespace korvalin::test {

class ShownRenderWindow final : public RenderWindow {
public:
    ShownRenderWindow(i32 width, i32 height) : handle_(make_shown_window(width, height)) {}
    ~ShownRenderWindow() { window::destroy_window(handle_); }
    ShownRenderWindow(const ShownRenderWindow&) = delete;
    ShownRenderWindow& operator=(const ShownRenderWindow&) = delete;

    window::WindowHandle handle() const override { return handle_; }
    bool is_main() const override { return true; }
    void take_focus() override {}
    void set_display(bool, i32, i32) override {}
    void pump_messages() override {}
    void set_resize_listener(WindowResizeListener*) override {}

private:
    window::WindowHandle handle_;
};

} // namespace korvalin::test
