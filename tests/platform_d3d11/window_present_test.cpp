// Presenting into a real SDL2 window: a private X server (Xvfb) stands in for the desktop, so the
// Vulkan surface, its swapchain and the blit of the back buffer run as they do for a player.
// Skipped where Xvfb is not installed.
#include "platform/d3d11/d3d11.h"
#include "tests/support/d3d11_helpers.h"

#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace korvalin::d3d11 {
namespace {

// Starts Xvfb on a display it picks itself and stops it when it goes.
class PrivateXServer {
public:
    PrivateXServer() {
        if (access("/usr/bin/Xvfb", X_OK) != 0)
            return;
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            std::string fd = std::to_string(ready[1]);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "320x240x24",
                  "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        // Xvfb writes the display number and then a newline once it accepts clients (in two
        // writes: the pipe stays open until the newline came); end of file means it failed.
        std::string number;
        char c;
        while (pid_ > 0 && read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(ready[0]);
        if (!number.empty())
            display_ = ":" + number;
    }
    ~PrivateXServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The whole scenario, in a child process: SDL's X11 video and the X11 libraries it loads keep
// memory that is never freed (a D-Bus connection among it), which the leak checker of this
// process must not count; the headless tests check the layer's own objects. "" when all went
// well, else what went wrong.
std::string present_into_an_x_window() {
    PrivateXServer server;
    if (server.display().empty())
        return "Xvfb did not start";
    setenv("DISPLAY", server.display().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    test::D3D11Messages messages;
    std::string failure;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok && failure.empty())
            failure = what;
        return ok;
    };
    window::WindowHandle handle = test::make_shown_window(96, 64);
    window::SurfaceState surface;
    if (check(window::surface_state(handle, surface) && surface.sdl_window,
              std::string("SDL made no Vulkan window: ") + SDL_GetError())) {
        Ref<Device> device;
        Ref<DeviceContext> context;
        check(create_device(nullptr, DriverType::hardware, nullptr, create_device_flag::debug,
                            nullptr, 0, sdk_version, device.put(), nullptr, context.put()) == s_ok,
              "no device");
        Ref<Factory> factory;
        if (device)
            device->adapter().get_parent(factory.put());
        SwapChainDesc desc;
        desc.BufferDesc.Format = Format::r8g8b8a8_unorm;
        desc.BufferUsage = dxgi_usage::render_target_output;
        desc.BufferCount = 2;
        desc.OutputWindow = handle;
        Ref<SwapChain> chain;
        Ref<Texture2D> buffer;
        Ref<RenderTargetView> view;
        if (factory && check(factory->create_swap_chain(device.get(), &desc, chain.put()) == s_ok,
                             "no swap chain")) {
            chain->get_buffer(0, buffer.put());
            device->create_render_target_view(buffer.get(), nullptr, view.put());
            for (int frame = 0; frame < 4; ++frame) {
                const float color[] = {frame / 4.0f, 0.5f, 1.0f - frame / 4.0f, 1.0f};
                context->clear_render_target_view(view.get(), color);
                check(chain->present(frame % 2, 0) == s_ok, "a present failed");
            }
            // The buffers follow a new window size.
            view.reset();
            buffer.reset();
            window::set_window_pos(handle, 0, 0, 160, 120, window::swp::no_move);
            check(chain->resize_buffers(0, 0, 0, Format::unknown, 0) == s_ok, "no resize");
            check(chain->present(1, 0) == s_ok, "the present after the resize failed");
        }
        if (context) {
            context->clear_state();
            context->flush();
        }
    }
    window::destroy_window(handle);
    window::shutdown();
    for (const std::string& text : messages.take())
        check(false, "message: " + text);
    return failure;
}

[[noreturn]] void exit_with(const std::string& failure) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::fflush(stderr);
    _exit(failure.empty() ? 0 : 1);
}

TEST(WindowPresent, FramesReachAnSdlWindowThroughItsVulkanSurface) {
    if (access("/usr/bin/Xvfb", X_OK) != 0)
        GTEST_SKIP() << "Xvfb is not installed";
    EXPECT_EXIT(exit_with(present_into_an_x_window()), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace korvalin::d3d11
