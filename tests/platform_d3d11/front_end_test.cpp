// The layer's front end over the recording double: the platform's rules for descriptions and
// calls, reference counts, outputs, swap chains, queries and recorded streams, with faults the
// Vulkan back end cannot be made to show.
#include "platform/d3d11/d3d11.h"
#include "platform/nvapi/stereo.h"
#include "platform/window/desktop.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/doubles/recording_d3d11.h"
#include "tests/support/window_layer_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace korvalin::d3d11 {
namespace {

using testing::ElementsAre;

// Each test starts with a device and immediate context on the first of two adapters. A made-up
// desktop provides outputs and modes, and the recording back end writes down the calls that reach
// it as strings. Tests drive the front end, then compare backend.take() with the calls they
// expect; messages collects the complaints about broken rules.
class FrontEnd : public testing::Test {
protected:
    void SetUp() override {
        window::Desktop fake;
        window::DisplayAdapter first{"first", {}};
        first.outputs.push_back(
            {"left", {0, 0, 1920, 1080}, {{1280, 720, 60, 1}, {1920, 1080, 60, 1}}});
        first.outputs.push_back({"right", {1920, 0, 3840, 1080}, {{1920, 1080, 60, 1}}});
        // Desktop adapters and back-end adapters are matched by index: adapter 0 has two outputs,
        // adapter 1 none. The names differ on purpose of the lists: an adapter's description comes
        // from the back end, its outputs from the desktop.
        fake.adapters = {first, {"second", {}}};
        window::set_desktop(&fake);
        backend.adapters = {{"first adapter"}, {"old adapter", feature_level::level_9_3}};
        ASSERT_EQ(create_factory(factory.put()), s_ok);
        ASSERT_EQ(factory->enum_adapters(0, adapter.put()), s_ok);
        // An adapter given explicitly goes with DriverType::unknown; any hardware type beside it
        // is refused, as the device creation test shows.
        ASSERT_EQ(create_device(adapter.get(), DriverType::unknown, nullptr, 0, nullptr, 0,
                                sdk_version, device.put(), nullptr, context.put()),
                  s_ok);
        // Empties the record of the calls made by the set-up, so a test sees only its own.
        backend.take();
    }
    void TearDown() override {
        // Unbinds everything and then carries out what is still recorded. Recorded calls hold
        // references to what they name, so this lets those objects go before the fixture's members
        // are destroyed.
        context->clear_state();
        context->flush();
        window::set_desktop(nullptr);
    }

    // A 4 by 4 texture with a single level unless the caller changes it afterwards. Creation is
    // checked with EXPECT, so after a failure the test continues with an empty Ref.
    Ref<Texture2D> texture(Format format, uint32_t bind, Usage usage = Usage::default_usage,
                           uint32_t cpu = 0) {
        Texture2DDesc desc;
        desc.Width = 4;
        desc.Height = 4;
        desc.Format = format;
        desc.Usage = usage;
        desc.BindFlags = bind;
        desc.CPUAccessFlags = cpu;
        Ref<Texture2D> made;
        EXPECT_EQ(device->create_texture_2d(&desc, nullptr, made.put()), s_ok);
        return made;
    }

    Ref<SwapChain> swap_chain(window::WindowHandle window) {
        // Width, height and refresh rate are left at their defaults, which makes the chain take
        // its size from the window's client area.
        SwapChainDesc desc;
        desc.BufferDesc.Format = Format::r8g8b8a8_unorm;
        desc.SampleDesc = {1, 0};
        desc.BufferUsage = dxgi_usage::shader_input | dxgi_usage::render_target_output;
        desc.BufferCount = 2;
        desc.OutputWindow = window;
        // Resizing takes flags of its own, so a test that resizes this chain passes the same flag
        // again.
        desc.Flags = swap_chain_flag::allow_mode_switch;
        Ref<SwapChain> made;
        EXPECT_EQ(factory->create_swap_chain(device.get(), &desc, made.put()), s_ok);
        return made;
    }

    // Members are destroyed in reverse order, so the context, device and factory go first, while
    // the message collector and the back end still exist.
    test::D3D11Messages messages;
    test::RecordingD3D11 backend;
    Ref<Factory> factory;
    Ref<Adapter> adapter;
    Ref<Device> device;
    Ref<DeviceContext> context;
};

TEST_F(FrontEnd, InvalidTextureDescriptionsFailWithNull) {
    struct Case {
        const char* name;
        void (*change)(Texture2DDesc&);
    };
    // Every case starts from a valid 4 by 4 render target and breaks one rule. A size of 4 allows
    // the levels 4, 2 and 1, so four levels are one too many, and 16385 is one above the largest
    // side of 16384.
    const Case cases[] = {
        {"zero width", [](Texture2DDesc& d) { d.Width = 0; }},
        {"too high", [](Texture2DDesc& d) { d.Height = 16385; }},
        {"unknown format", [](Texture2DDesc& d) { d.Format = Format(66); }},
        {"more levels than the size", [](Texture2DDesc& d) { d.MipLevels = 4; }},
        {"three samples", [](Texture2DDesc& d) { d.SampleDesc.Count = 3; }},
        {"samples with levels",
         [](Texture2DDesc& d) {
             // Four samples are allowed with one level; only the second level makes the
             // description wrong.
             d.SampleDesc.Count = 4;
             d.MipLevels = 2;
         }},
        {"default with CPU access", [](Texture2DDesc& d) { d.CPUAccessFlags = cpu_access::read; }},
        {"staging with a binding",
         [](Texture2DDesc& d) {
             // CPU reading is right for staging, so what is left to refuse is the render-target
             // binding kept from the base description.
             d.Usage = Usage::staging;
             d.CPUAccessFlags = cpu_access::read;
         }},
        {"immutable without data", [](Texture2DDesc& d) { d.Usage = Usage::immutable; }},
        {"dynamic render target",
         [](Texture2DDesc& d) {
             // Dynamic resources need CPU write access. Granting it leaves the binding as the only
             // fault.
             d.Usage = Usage::dynamic;
             d.CPUAccessFlags = cpu_access::write;
         }},
        {"depth format as render target", [](Texture2DDesc& d) { d.Format = Format::d16_unorm; }},
        {"colour format as depth", [](Texture2DDesc& d) { d.BindFlags = bind::depth_stencil; }},
        {"block-compressed render target", [](Texture2DDesc& d) { d.Format = Format::bc1_unorm; }},
        {"block-compressed size not a multiple of 4",
         [](Texture2DDesc& d) {
             // Format and binding are made valid together, so the width of 6, which is not a whole
             // number of 4-pixel blocks, is what fails.
             d.Format = Format::bc1_unorm;
             d.BindFlags = bind::shader_resource;
             d.Width = 6;
         }},
        {"vertex buffer binding", [](Texture2DDesc& d) { d.BindFlags = bind::vertex_buffer; }},
        {"cube of five faces",
         [](Texture2DDesc& d) {
             // A cube needs its slices in sixes.
             d.MiscFlags = resource_misc::texture_cube;
             d.ArraySize = 5;
         }},
    };
    for (const Case& c : cases) {
        Texture2DDesc desc;
        desc.Width = desc.Height = 4;
        desc.Format = Format::r8g8b8a8_unorm;
        desc.BindFlags = bind::render_target;
        c.change(desc);
        // Starts as a non-null value that is never followed, so the null check below proves that
        // the failing call wrote the out pointer.
        Texture2D* made = reinterpret_cast<Texture2D*>(0x1);
        EXPECT_EQ(device->create_texture_2d(&desc, nullptr, &made), e_invalid_arg) << c.name;
        EXPECT_EQ(made, nullptr) << c.name;
        // Exactly one message per refusal. take also empties the list, so the count does not carry
        // over into the next case.
        EXPECT_EQ(messages.take().size(), 1u) << c.name;
    }
    // Refusals are decided in the front end, before anything is passed on.
    EXPECT_TRUE(backend.calls_starting("create_texture_2d").empty());

    // A typeless depth family may be bound for depth; a full chain is counted for the caller.
    Texture2DDesc depth;
    depth.Width = 8;
    depth.Height = 2;
    // Zero asks for the full chain. From 8 by 2 the levels are 8x2, 4x1, 2x1 and 1x1, which is the
    // 4 expected below.
    depth.MipLevels = 0;
    depth.Format = Format::r24g8_typeless;
    depth.BindFlags = bind::depth_stencil | bind::shader_resource;
    Ref<Texture2D> made;
    ASSERT_EQ(device->create_texture_2d(&depth, nullptr, made.put()), s_ok);
    EXPECT_EQ(made->texture_2d_desc().MipLevels, 4u);
    // No out pointer: the description is only checked.
    EXPECT_EQ(device->create_texture_2d(&depth, nullptr, nullptr), s_false);
}

TEST_F(FrontEnd, RenderTargetViewsFitTheirResource) {
    Ref<Texture2D> typeless = texture(Format::r8g8b8a8_typeless, bind::render_target);
    Ref<Texture2D> shader_only = texture(Format::r8g8b8a8_unorm, bind::shader_resource);
    struct Case {
        Texture2D* resource;
        Format format;
        RtvDimension dimension;
        uint32_t mip;
        HResult expected;
    };
    // A typeless texture needs a view that names a concrete format of the same family: unknown
    // would inherit the typeless one, and b8g8r8a8 orders its channels differently. The remaining
    // refusals are mip 1 of a texture with one level, a multisampled view of a single-sampled
    // texture, and a texture without the render-target binding.
    for (Case c :
         {Case{typeless.get(), Format::unknown, RtvDimension::texture_2d, 0, e_invalid_arg},
          Case{typeless.get(), Format::r8g8b8a8_unorm_srgb, RtvDimension::texture_2d, 0, s_ok},
          Case{typeless.get(), Format::b8g8r8a8_unorm, RtvDimension::texture_2d, 0, e_invalid_arg},
          Case{typeless.get(), Format::r8g8b8a8_unorm, RtvDimension::texture_2d, 1, e_invalid_arg},
          Case{typeless.get(), Format::r8g8b8a8_unorm, RtvDimension::texture_2d_ms, 0,
               e_invalid_arg},
          Case{shader_only.get(), Format::r8g8b8a8_unorm, RtvDimension::texture_2d, 0,
               e_invalid_arg}}) {
        RenderTargetViewDesc desc;
        desc.Format = c.format;
        desc.ViewDimension = c.dimension;
        desc.MipSlice = c.mip;
        Ref<RenderTargetView> view;
        EXPECT_EQ(device->create_render_target_view(c.resource, &desc, view.put()), c.expected)
            << uint32_t(c.format) << " mip " << c.mip;
        // The view must be set exactly when the call succeeds.
        EXPECT_EQ(bool(view), c.expected == s_ok);
    }
}

TEST_F(FrontEnd, ChildrenKeepWhatTheyNeedAlive) {
    Ref<Texture2D> target = texture(Format::r8g8b8a8_unorm, bind::render_target);
    Ref<RenderTargetView> view;
    ASSERT_EQ(device->create_render_target_view(target.get(), nullptr, view.put()), s_ok);
    // Takes over the reference without dropping it, so the release below is ours and its result is
    // the number of references left.
    Texture2D* raw = target.detach();
    // The view holds the texture: one reference left after ours goes.
    EXPECT_EQ(raw->release(), 1u);
    Ref<Resource> resource;
    // Hands out a new reference, which the Ref gives back at the end of the test.
    view->get_resource(resource.put());
    EXPECT_EQ(resource.get(), raw);

    // The immediate context counts with its device, and the device lives while children do.
    Device* device_raw = device.get();
    // add_ref returns the new count, so one less is the count before the call. The release that
    // follows restores it.
    uint32_t before = device_raw->add_ref() - 1;
    device_raw->release();
    // Adding a reference to the context raises the same counter the device uses. Had it a counter
    // of its own, the result would not depend on before.
    EXPECT_EQ(context->add_ref(), before + 1);
    context->release();
    Ref<Device> from_view;
    view->get_device(from_view.put());
    EXPECT_EQ(from_view.get(), device_raw);
}

TEST_F(FrontEnd, DeviceCreationFollowsThePlatformsRules) {
    // Levels are listed in order of preference; the result is the first one the adapter can do.
    uint32_t four[] = {feature_level::level_11_0, feature_level::level_10_1,
                       feature_level::level_10_0, feature_level::level_9_3};
    struct Case {
        const char* name;
        bool with_adapter;
        DriverType driver;
        uint32_t flags;
        uint32_t adapter_number;
        HResult expected;
        uint32_t level;
    };
    // With an adapter the driver type must be unknown, and without one it must not be. The old
    // adapter stops at 9_3, so it passes over three entries of the list and takes the fourth.
    for (Case c :
         {Case{"adapter with a hardware driver", true, DriverType::hardware, 0, 0, e_invalid_arg,
               0},
          Case{"no adapter, unknown driver", false, DriverType::unknown, 0, 0, e_invalid_arg, 0},
          Case{"unknown flag", true, DriverType::unknown, 0x800, 0, e_invalid_arg, 0},
          Case{"first adapter", false, DriverType::hardware, create_device_flag::debug, 0, s_ok,
               feature_level::level_11_0},
          Case{"old adapter", true, DriverType::unknown, 0, 1, s_ok, feature_level::level_9_3}}) {
        Ref<Adapter> chosen;
        if (c.with_adapter) {
            ASSERT_EQ(factory->enum_adapters(c.adapter_number, chosen.put()), s_ok);
        }
        // Both out values start as something no correct result would contain, so a failure has to
        // overwrite them with null and 0.
        Device* made = reinterpret_cast<Device*>(0x1);
        uint32_t level = 7;
        EXPECT_EQ(create_device(chosen.get(), c.driver, nullptr, c.flags, four, 4, sdk_version,
                                &made, &level, nullptr),
                  c.expected)
            << c.name;
        EXPECT_EQ(level, c.level) << c.name;
        if (made)
            made->release();
    }
    // Only the two successful cases reach the back end, each with the whole list of levels in
    // hexadecimal; b000 is 11_0 and 9300 is 9_3. The device made in SetUp is absent because its
    // record was already taken.
    EXPECT_THAT(backend.calls_starting("create_device"),
                ElementsAre("create_device adapter=0 flags=0x2 levels=b000,a100,a000,9300",
                            "create_device adapter=1 flags=0x0 levels=b000,a100,a000,9300"));

    // A failure of the back end reaches the caller with every out pointer null.
    backend.create_device_result = e_out_of_memory;
    Device* made = reinterpret_cast<Device*>(0x1);
    DeviceContext* immediate = reinterpret_cast<DeviceContext*>(0x1);
    // The description is valid this time, so the error can only be the one the back end was told
    // to return, passed on unchanged.
    EXPECT_EQ(create_device(adapter.get(), DriverType::unknown, nullptr, 0, four, 4, sdk_version,
                            &made, nullptr, &immediate),
              e_out_of_memory);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(immediate, nullptr);
}

TEST_F(FrontEnd, AdaptersListTheDesktopsOutputsAndModes) {
    AdapterDesc desc;
    ASSERT_EQ(adapter->get_desc(&desc), s_ok);
    EXPECT_STREQ(desc.Description, "first adapter");
    Ref<Adapter> none;
    // Adapters are listed by asking for 0, 1 and so on until not_found; two exist, so index 2 ends
    // the list.
    EXPECT_EQ(factory->enum_adapters(2, none.put()), dxgi_error_not_found);

    Ref<Output> left, left_again, right, missing;
    ASSERT_EQ(adapter->enum_outputs(0, left.put()), s_ok);
    ASSERT_EQ(adapter->enum_outputs(0, left_again.put()), s_ok);
    EXPECT_EQ(left.get(), left_again.get()); // outputs compare by pointer
    ASSERT_EQ(adapter->enum_outputs(1, right.put()), s_ok);
    EXPECT_EQ(adapter->enum_outputs(2, missing.put()), dxgi_error_not_found);
    OutputDesc output;
    ASSERT_EQ(right->get_desc(&output), s_ok);
    EXPECT_STREQ(output.DeviceName, "right");
    // The second output begins where the first one ends, in the coordinates of the whole desktop.
    EXPECT_EQ(output.DesktopCoordinates[0], 1920);

    uint32_t count = 0;
    // Without an array the call only reports how many modes there are.
    ASSERT_EQ(left->get_display_mode_list(Format::r8g8b8a8_unorm, enum_modes::interlaced, &count,
                                          nullptr),
              s_ok);
    EXPECT_EQ(count, 2u);
    ModeDesc modes[2];
    // On input count is the room in the array. One place for two modes gives more_data, yet the
    // first mode is still filled in.
    count = 1;
    EXPECT_EQ(left->get_display_mode_list(Format::r8g8b8a8_unorm, 0, &count, modes),
              dxgi_error_more_data);
    EXPECT_EQ(modes[0].Width, 1280u);
    EXPECT_EQ(modes[0].RefreshRate.Numerator, 60u);
    EXPECT_EQ(modes[0].Format, Format::r8g8b8a8_unorm);
    // A format that cannot be displayed is no error: the call succeeds with zero modes.
    EXPECT_EQ(left->get_display_mode_list(Format::r32_float, 0, &count, nullptr), s_ok);
    EXPECT_EQ(count, 0u);

    Ref<Adapter> second;
    ASSERT_EQ(factory->enum_adapters(1, second.put()), s_ok);
    // An adapter without outputs ends its list at once.
    EXPECT_EQ(second->enum_outputs(0, missing.put()), dxgi_error_not_found);
}

TEST_F(FrontEnd, SwapChainTakesTheClientSizeAndPresentsWithItsSyncInterval) {
    window::WindowHandle window = test::make_shown_window(320, 200);
    Ref<SwapChain> chain = swap_chain(window);
    // The buffer's texture is made before the chain itself. Format 28 is r8g8b8a8_unorm, bind 0x28
    // is render target (0x20) with shader resource (0x8), and usage 0x30 joins the two usages set
    // by the helper.
    EXPECT_THAT(backend.take(),
                ElementsAre("create_texture_2d 320x200 format=28 usage=0 bind=0x28",
                            "create_swap_chain 320x200 refresh=0/0 format=28 samples=1/0 "
                            "usage=0x30 buffers=2 windowed=1 effect=0 flags=0x2"));
    // Present sends the recorded work first.
    Ref<Texture2D> buffer;
    ASSERT_EQ(chain->get_buffer(0, buffer.put()), s_ok);
    Ref<RenderTargetView> view;
    ASSERT_EQ(device->create_render_target_view(buffer.get(), nullptr, view.put()), s_ok);
    const float grey[] = {0.5f, 0.5f, 0.5f, 1};
    context->clear_render_target_view(view.get(), grey);
    // The clear is still only recorded at this point, so this present sends it first. The next one
    // finds nothing waiting and adds no second execute.
    EXPECT_EQ(chain->present(1, 0), s_ok);
    EXPECT_EQ(chain->present(0, 0), s_ok);
    EXPECT_THAT(backend.take(), ElementsAre("execute clear", "present sync=1", "present sync=0"));
    // The sync interval may be at most 4.
    EXPECT_EQ(chain->present(5, 0), dxgi_error_invalid_call);
    Ref<Texture2D> second;
    // Only buffer 0 can be fetched, although the chain was made with two.
    EXPECT_EQ(chain->get_buffer(1, second.put()), dxgi_error_invalid_call);

    // A window that is not one, and a description the layer cannot make, fail with null.
    SwapChainDesc bad;
    bad.BufferDesc.Format = Format::r16g16b16a16_float;
    bad.BufferCount = 2;
    bad.OutputWindow = window;
    Ref<SwapChain> none;
    EXPECT_EQ(factory->create_swap_chain(device.get(), &bad, none.put()), e_invalid_arg);
    // Repairs the format, so the second failure is due to the window handle alone.
    bad.BufferDesc.Format = Format::r8g8b8a8_unorm;
    bad.OutputWindow = 0x7777;
    EXPECT_EQ(factory->create_swap_chain(device.get(), &bad, none.put()), e_invalid_arg);
    EXPECT_FALSE(none);
    window::destroy_window(window);
}

TEST_F(FrontEnd, OccludedWindowOnlyAnswersTests) {
    window::WindowHandle window = test::make_shown_window(64, 64);
    Ref<SwapChain> chain = swap_chain(window);
    // Drops the records of the chain's creation before presents are counted.
    backend.take();
    backend.occluded = true;
    EXPECT_EQ(chain->present(1, present::test), dxgi_status_occluded);
    // Unlike a test, a real present is passed to the back end even while the window is covered. It
    // accounts for the single recorded call at the end.
    EXPECT_EQ(chain->present(1, 0), dxgi_status_occluded);
    backend.occluded = false;
    EXPECT_EQ(chain->present(1, present::test), s_ok);
    // A test never reaches the back end's present.
    EXPECT_THAT(backend.take(), ElementsAre("present sync=1"));
    window::destroy_window(window);
}

TEST_F(FrontEnd, ResizeNeedsTheBufferReleasedAndTakesTheClientSize) {
    window::WindowHandle window = test::make_shown_window(100, 50);
    Ref<SwapChain> chain = swap_chain(window);
    Ref<Texture2D> buffer;
    ASSERT_EQ(chain->get_buffer(0, buffer.put()), s_ok);
    Ref<RenderTargetView> view;
    ASSERT_EQ(device->create_render_target_view(buffer.get(), nullptr, view.put()), s_ok);
    // Giving up our own reference is not enough, because the view still holds the texture. The
    // first resize therefore fails, and works once the view is gone too.
    buffer.reset();
    backend.take();
    EXPECT_EQ(chain->resize_buffers(0, 0, 0, Format::unknown, 0), dxgi_error_invalid_call);
    view.reset();
    // Sets the outer size. Borders and a title bar may make the client area smaller, so the
    // expected size is read from the window instead of written as 300 by 200.
    window::set_window_pos(window, 0, 0, 300, 200, window::swp::no_move);
    // Zeros and an unknown format mean keep or look up: the count stays 2, the format stays 28,
    // and the size comes from the client area.
    ASSERT_EQ(chain->resize_buffers(0, 0, 0, Format::unknown, swap_chain_flag::allow_mode_switch),
              s_ok);
    window::Rect client = window::client_rect(window);
    std::string size = std::to_string(client.width()) + "x" + std::to_string(client.height());
    EXPECT_THAT(backend.take(),
                ElementsAre("create_texture_2d " + size + " format=28 usage=0 bind=0x28",
                            "resize_buffers 2 " + size + " format=28 flags=0x2"));
    // The old texture is not resized; the chain has a new one, so callers must fetch buffer 0 and
    // make their views again.
    ASSERT_EQ(chain->get_buffer(0, buffer.put()), s_ok);
    EXPECT_EQ(buffer->texture_2d_desc().Width, uint32_t(client.width()));

    ModeDesc mode{800, 600, {}, Format::r8g8b8a8_unorm};
    EXPECT_EQ(chain->resize_target(&mode), s_ok);
    EXPECT_THAT(backend.take(), ElementsAre("resize_target 800x600"));
    window::destroy_window(window);
}

TEST_F(FrontEnd, FullscreenStateNamesItsOutput) {
    window::WindowHandle window = test::make_shown_window(64, 64);
    Ref<SwapChain> chain = swap_chain(window);
    backend.take();
    Ref<Output> right;
    ASSERT_EQ(adapter->enum_outputs(1, right.put()), s_ok);
    // Output 1 is chosen rather than the default, so the state must remember the output it was
    // given.
    ASSERT_EQ(chain->set_fullscreen_state(true, right.get()), s_ok);
    bool fullscreen = false;
    Ref<Output> target;
    ASSERT_EQ(chain->get_fullscreen_state(&fullscreen, target.put()), s_ok);
    EXPECT_TRUE(fullscreen);
    // Compared by pointer, which works because enumerating an output twice returns the same
    // object.
    EXPECT_EQ(target.get(), right.get());
    ASSERT_EQ(chain->set_fullscreen_state(false, nullptr), s_ok);
    ASSERT_EQ(chain->get_fullscreen_state(&fullscreen, target.put()), s_ok);
    EXPECT_FALSE(fullscreen);
    // A windowed chain has no target, so the out pointer is null; the back end records this as
    // output -1.
    EXPECT_FALSE(target);
    EXPECT_THAT(backend.take(),
                ElementsAre("set_fullscreen_state 1 output=1", "set_fullscreen_state 0 output=-1"));
    window::destroy_window(window);
}

TEST_F(FrontEnd, EventQueriesAnswerFromTheFence) {
    // The description is left at its default, which is the event query this test is about.
    QueryDesc desc;
    Ref<Query> fence;
    ASSERT_EQ(device->create_query(&desc, fence.put()), s_ok);
    int32_t done = 0;
    EXPECT_EQ(context->get_data(fence.get(), &done, 4, 0), dxgi_error_invalid_call); // never ended
    // The back end answers not yet twice. The call with do_not_flush does not use up an answer, as
    // the end has not been sent; then come two s_false and, on the third real poll, s_ok.
    backend.polls_before_done = 2;
    context->end(fence.get());
    EXPECT_EQ(context->get_data(fence.get(), &done, 4, async_get_data_do_not_flush), s_false);
    EXPECT_EQ(context->get_data(fence.get(), &done, 4, 0), s_false); // sends the end
    EXPECT_EQ(context->get_data(fence.get(), &done, 4, 0), s_false);
    EXPECT_EQ(context->get_data(fence.get(), &done, 4, 0), s_ok);
    EXPECT_EQ(done, 1);
    // However often the query is polled, its end is sent just once.
    EXPECT_THAT(backend.calls_starting("execute"), ElementsAre("execute end_query"));

    context->end(fence.get());
    backend.removed = true;
    // With no destination and size 0 the call asks only for the status, and a lost device must
    // show up there instead of an endless s_false.
    EXPECT_EQ(context->get_data(fence.get(), nullptr, 0, 0), dxgi_error_device_removed);
    EXPECT_EQ(device->get_device_removed_reason(), dxgi_error_device_removed);
    // Brings the device back before TearDown clears and flushes the context.
    backend.removed = false;

    // Event queries are supported, occlusion queries are refused at creation.
    QueryDesc occlusion{QueryType::occlusion, 0};
    Ref<Query> none;
    EXPECT_EQ(device->create_query(&occlusion, none.put()), e_invalid_arg);
}

// Staging textures carry the pixels a copy left in them; maps follow the access a texture was
// made with.
TEST_F(FrontEnd, StagingMapsFollowTheirAccess) {
    Ref<Texture2D> source = texture(Format::r8g8b8a8_unorm, bind::shader_resource);
    Ref<Texture2D> readable = texture(Format::r8g8b8a8_unorm, 0, Usage::staging, cpu_access::read);
    backend.take();
    // Four rows of four pixels at 4 bytes make 64 bytes. The largest value is 63 * 3 = 189, so all
    // of them are distinct and a misplaced byte would show.
    uint8_t pixels[4 * 4 * 4];
    for (int i = 0; i < 64; ++i)
        pixels[i] = uint8_t(i * 3);
    // 16 is the length of a source row in bytes, four pixels of 4 bytes. The call is only recorded
    // and does not yet change the texture.
    context->update_subresource(source.get(), 0, nullptr, pixels, 16, 0);
    context->copy_resource(readable.get(), source.get());
    MappedSubresource mapped;
    // Mapping for reading has to carry out the recorded update and copy first, or the old pixels
    // would be seen. The record below shows that order: execute, then map.
    ASSERT_EQ(context->map(readable.get(), 0, Map::read, 0, &mapped), s_ok);
    EXPECT_EQ(mapped.RowPitch, 16u);
    EXPECT_EQ(std::memcmp(mapped.pData, pixels, sizeof pixels), 0);
    context->unmap(readable.get(), 0);
    EXPECT_THAT(backend.take(),
                ElementsAre("execute update copy_resource", "map 0 type=1", "unmap 0"));

    messages.take();
    // Three refusals: writing to a read-only staging texture, mapping a default texture, and a
    // subresource that does not exist.
    EXPECT_EQ(context->map(readable.get(), 0, Map::write, 0, &mapped), e_invalid_arg);
    EXPECT_EQ(context->map(source.get(), 0, Map::read, 0, &mapped), e_invalid_arg);
    EXPECT_EQ(context->map(readable.get(), 1, Map::read, 0, &mapped), e_invalid_arg);
    // The earlier successful map filled this pointer, so null here means the failing call cleared
    // it.
    EXPECT_EQ(mapped.pData, nullptr);
    // The three refused maps leave two messages, so not every failed map is reported.
    EXPECT_EQ(messages.take().size(), 2u);
}

// Recorded calls that break the rules are dropped and reported; the rest keep their order, and
// what they name lives until they have been carried out.
TEST_F(FrontEnd, StreamsDropBadCallsAndHoldWhatTheyName) {
    Ref<Texture2D> small = texture(Format::r8g8b8a8_unorm, bind::render_target);
    Texture2DDesc big_desc = small->texture_2d_desc();
    // Twice the width of small, 8 by 4, so small fits into either half of it but big does not fit
    // into small.
    big_desc.Width = 8;
    Ref<Texture2D> big;
    ASSERT_EQ(device->create_texture_2d(&big_desc, nullptr, big.put()), s_ok);
    messages.take();
    context->copy_resource(big.get(), small.get());   // different sizes
    context->copy_resource(small.get(), small.get()); // the same resource
    // The box gives left, top, front, then right, bottom, back, with the far edges excluded. It
    // asks for columns 0 to 4 of a texture that ends at column 3.
    Box outside{0, 0, 0, 5, 4, 1};
    context->copy_subresource_region(big.get(), 0, 0, 0, 0, small.get(), 0, &outside);
    context->copy_subresource_region(small.get(), 0, 2, 0, 0, big.get(), 0, nullptr); // too wide
    EXPECT_EQ(messages.take().size(), 4u);
    // Dropped calls leave no trace in the stream, so later ones do not depend on them.
    EXPECT_TRUE(context->stream().empty());

    Ref<DeviceContext> deferred;
    ASSERT_EQ(device->create_deferred_context(0, deferred.put()), s_ok);
    Ref<RenderTargetView> view;
    ASSERT_EQ(device->create_render_target_view(small.get(), nullptr, view.put()), s_ok);
    const float red[] = {1, 0, 0, 1};
    deferred->clear_render_target_view(view.get(), red);
    // Puts the 4-pixel-wide texture at column 4, exactly filling the right half of big.
    deferred->copy_subresource_region(big.get(), 0, 4, 0, 0, small.get(), 0, nullptr);
    // Released while recorded: the list keeps them.
    view.reset();
    small.reset();
    Ref<CommandList> list;
    ASSERT_EQ(deferred->finish_command_list(false, list.put()), s_ok);
    // Only deferred contexts record lists; the immediate context refuses.
    EXPECT_EQ(context->finish_command_list(false, list.put()), dxgi_error_invalid_call);
    ASSERT_EQ(deferred->finish_command_list(false, list.put()), s_ok); // empty, replaces ours
    deferred->clear_render_target_view(nullptr, red);
    // Counts everything reported since the last take, which includes the time of the refused
    // finish above.
    EXPECT_EQ(messages.take().size(), 1u);

    Ref<CommandList> recorded;
    // Starts over with a new deferred context, so the list below contains only the clear and the
    // copy that follow.
    deferred.reset();
    ASSERT_EQ(device->create_deferred_context(0, deferred.put()), s_ok);
    Ref<Texture2D> again = texture(Format::r8g8b8a8_unorm, bind::render_target);
    ASSERT_EQ(device->create_render_target_view(again.get(), nullptr, view.put()), s_ok);
    deferred->clear_render_target_view(view.get(), red);
    deferred->copy_subresource_region(big.get(), 0, 4, 0, 0, again.get(), 0, nullptr);
    ASSERT_EQ(deferred->finish_command_list(true, recorded.put()), s_ok);
    // From here on the recorded list alone keeps the view and the texture alive, and it must do so
    // through both executions.
    view.reset();
    again.reset();
    backend.take();
    // A list can be run more than once. With true the context's state is restored afterwards, with
    // false it is cleared, which is why clear_state appears once, after the second run. Both runs
    // wait in the stream until the flush sends them as one execute.
    context->execute_command_list(recorded.get(), true);
    context->execute_command_list(recorded.get(), false);
    context->flush();
    EXPECT_THAT(backend.take(),
                ElementsAre("execute clear copy_region clear copy_region clear_state"));
    // The red clear landed in the right half of the wide texture.
    Ref<Texture2D> staging = texture(Format::r8g8b8a8_unorm, 0, Usage::staging, cpu_access::read);
    // copy_resource demands equal sizes, so the readable copy takes its description from big and
    // replaces the 4 by 4 texture made above.
    Texture2DDesc wide = big->texture_2d_desc();
    wide.Usage = Usage::staging;
    wide.BindFlags = 0;
    wide.CPUAccessFlags = cpu_access::read;
    ASSERT_EQ(device->create_texture_2d(&wide, nullptr, staging.put()), s_ok);
    context->copy_resource(staging.get(), big.get());
    MappedSubresource mapped;
    ASSERT_EQ(context->map(staging.get(), 0, Map::read, 0, &mapped), s_ok);
    const auto* row = static_cast<const uint8_t*>(mapped.pData);
    // The left half was never written and still holds the zeros it started with.
    EXPECT_EQ(row[0], 0);
    // Four pixels of 4 bytes in, this is the red byte of the first pixel of the right half.
    EXPECT_EQ(row[4 * 4], 255);
    context->unmap(staging.get(), 0);
}

// Buffers and views: descriptions are checked as the platform checks them.
TEST_F(FrontEnd, InvalidBufferDescriptionsFailWithNull) {
    const uint8_t bytes[64] = {};
    // Passed only for the cases marked with_data. One case has none because the missing data is
    // its fault.
    SubresourceData data{bytes, 64, 0};
    struct Case {
        const char* name;
        void (*change)(BufferDesc&);
        bool with_data;
    };
    // As with the textures, each change breaks one rule of a valid 64-byte vertex buffer.
    const Case cases[] = {
        {"no bytes", [](BufferDesc& d) { d.ByteWidth = 0; }, false},
        {"render-target binding", [](BufferDesc& d) { d.BindFlags = bind::render_target; }, false},
        {"constant buffer of 20 bytes",
         [](BufferDesc& d) {
             d.BindFlags = bind::constant_buffer;
             // Constant buffers come in multiples of 16 bytes, and 20 is not one.
             d.ByteWidth = 20;
         },
         false},
        {"constant buffer also a vertex buffer",
         [](BufferDesc& d) { d.BindFlags = bind::constant_buffer | bind::vertex_buffer; }, false},
        {"structured without a stride",
         [](BufferDesc& d) {
             d.BindFlags = bind::shader_resource;
             // The stride is left unset, and a structured buffer cannot do without it.
             d.MiscFlags = resource_misc::buffer_structured;
         },
         false},
        {"structured stride not dividing the size",
         [](BufferDesc& d) {
             d.BindFlags = bind::shader_resource;
             d.MiscFlags = resource_misc::buffer_structured;
             // 64 divided by 12 leaves 4 bytes over, so the last element would be incomplete.
             d.StructureByteStride = 12;
         },
         false},
        {"immutable without data", [](BufferDesc& d) { d.Usage = Usage::immutable; }, false},
        {"dynamic without CPU writes", [](BufferDesc& d) { d.Usage = Usage::dynamic; }, false},
        {"dynamic unordered access",
         [](BufferDesc& d) {
             d.Usage = Usage::dynamic;
             // CPU write access is what dynamic usage requires, which leaves the unordered-access
             // binding as the fault.
             d.CPUAccessFlags = cpu_access::write;
             d.BindFlags = bind::unordered_access;
         },
         false},
        {"staging with a binding",
         [](BufferDesc& d) {
             d.Usage = Usage::staging;
             d.CPUAccessFlags = cpu_access::read;
         },
         false},
        {"default with CPU access", [](BufferDesc& d) { d.CPUAccessFlags = cpu_access::write; },
         true},
    };
    for (const Case& c : cases) {
        BufferDesc desc;
        desc.ByteWidth = 64;
        desc.BindFlags = bind::vertex_buffer;
        c.change(desc);
        // Not null at the start, so the check below shows that the failing call cleared it.
        Buffer* made = reinterpret_cast<Buffer*>(0x1);
        EXPECT_EQ(device->create_buffer(&desc, c.with_data ? &data : nullptr, &made), e_invalid_arg)
            << c.name;
        EXPECT_EQ(made, nullptr) << c.name;
        EXPECT_EQ(messages.take().size(), 1u) << c.name;
    }
    EXPECT_TRUE(backend.calls_starting("create_buffer").empty());

    BufferDesc structured;
    structured.ByteWidth = 64;
    structured.BindFlags = bind::shader_resource | bind::unordered_access;
    structured.MiscFlags = resource_misc::buffer_structured;
    // 64 bytes hold 16 elements of 4, so the description is complete. In the record, bind 0x88 is
    // shader resource (0x8) with unordered access (0x80), and misc 0x40 marks the structured
    // buffer.
    structured.StructureByteStride = 4;
    Ref<Buffer> made;
    ASSERT_EQ(device->create_buffer(&structured, nullptr, made.put()), s_ok);
    EXPECT_EQ(made->get_type(), ResourceDimension::buffer);
    EXPECT_THAT(backend.take(),
                ElementsAre("create_buffer 64 usage=0 bind=0x88 cpu=0x0 misc=0x40 stride=4"));
}

TEST_F(FrontEnd, ViewsFitTheirResourceAndDimension) {
    Texture2DDesc depth_desc;
    depth_desc.Width = depth_desc.Height = 4;
    // Two slices make index 1 the last valid one, which the depth-view cases below test from both
    // sides.
    depth_desc.ArraySize = 2;
    depth_desc.Format = Format::r24g8_typeless;
    depth_desc.BindFlags = bind::depth_stencil | bind::shader_resource;
    Ref<Texture2D> depth;
    ASSERT_EQ(device->create_texture_2d(&depth_desc, nullptr, depth.put()), s_ok);
    Ref<Texture2D> colour =
        texture(Format::r8g8b8a8_typeless, bind::shader_resource | bind::render_target);
    BufferDesc buffer_desc;
    buffer_desc.ByteWidth = 64;
    buffer_desc.BindFlags = bind::shader_resource;
    Ref<Buffer> buffer;
    ASSERT_EQ(device->create_buffer(&buffer_desc, nullptr, buffer.put()), s_ok);

    // Returns only the result of the creation; the view itself is released on return. NumElements
    // matters for buffers alone and stays 0 for textures.
    auto srv = [&](Resource* resource, Format format, SrvDimension dimension,
                   uint32_t elements = 0) {
        ShaderResourceViewDesc desc;
        desc.Format = format;
        desc.ViewDimension = dimension;
        desc.NumElements = elements;
        Ref<ShaderResourceView> view;
        return device->create_shader_resource_view(resource, &desc, view.put());
    };
    // Works on the depth texture only and varies the format, the dimension and the first slice.
    auto dsv = [&](Format format, DsvDimension dimension, uint32_t first) {
        DepthStencilViewDesc desc;
        desc.Format = format;
        desc.ViewDimension = dimension;
        desc.FirstArraySlice = first;
        Ref<DepthStencilView> view;
        return device->create_depth_stencil_view(depth.get(), &desc, view.put());
    };
    // The calls run while this array is being filled, so the loop below merely compares results.
    // For the buffer, 16 floats of 4 bytes fill the 64 exactly, while 5 elements of 16 bytes would
    // need 80. Depth bits may be read through r24_unorm_x8_typeless but not through the depth
    // format, and the depth view needs the opposite.
    const struct {
        const char* name;
        HResult result;
        HResult expected;
    } cases[] = {
        {"linear view of typeless colour",
         srv(colour.get(), Format::r8g8b8a8_unorm, SrvDimension::texture_2d), s_ok},
        {"sRGB view of typeless colour",
         srv(colour.get(), Format::r8g8b8a8_unorm_srgb, SrvDimension::texture_2d), s_ok},
        {"typeless view", srv(colour.get(), Format::unknown, SrvDimension::texture_2d),
         e_invalid_arg},
        {"view of another family", srv(colour.get(), Format::r32_float, SrvDimension::texture_2d),
         e_invalid_arg},
        {"cube view of a plain texture",
         srv(colour.get(), Format::r8g8b8a8_unorm, SrvDimension::texture_cube), e_invalid_arg},
        {"multisampled view of a plain texture",
         srv(colour.get(), Format::r8g8b8a8_unorm, SrvDimension::texture_2d_ms), e_invalid_arg},
        {"depth read as colour bits",
         srv(depth.get(), Format::r24_unorm_x8_typeless, SrvDimension::texture_2d_array), s_ok},
        {"depth format as a shader view",
         srv(depth.get(), Format::d24_unorm_s8_uint, SrvDimension::texture_2d_array),
         e_invalid_arg},
        {"buffer of 16 floats", srv(buffer.get(), Format::r32_float, SrvDimension::buffer, 16),
         s_ok},
        {"buffer elements past its end",
         srv(buffer.get(), Format::r32g32b32a32_float, SrvDimension::buffer, 5), e_invalid_arg},
        {"buffer without an element format",
         srv(buffer.get(), Format::unknown, SrvDimension::buffer, 4), e_invalid_arg},
        {"depth view of slice 1", dsv(Format::d24_unorm_s8_uint, DsvDimension::texture_2d_array, 1),
         s_ok},
        {"depth view past the slices",
         dsv(Format::d24_unorm_s8_uint, DsvDimension::texture_2d_array, 2), e_invalid_arg},
        {"depth view of a colour format",
         dsv(Format::r24_unorm_x8_typeless, DsvDimension::texture_2d, 0), e_invalid_arg},
        {"multisampled depth view of a plain texture",
         dsv(Format::d24_unorm_s8_uint, DsvDimension::texture_2d_ms, 0), e_invalid_arg},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.name;
    }
    // No unordered-access binding, no unordered-access view.
    Ref<UnorderedAccessView> unordered;
    EXPECT_EQ(device->create_unordered_access_view(colour.get(), nullptr, unordered.put()),
              e_invalid_arg);
    Ref<DepthStencilView> whole;
    // Without a description the view follows the texture, and this one is typeless colour with no
    // depth binding.
    EXPECT_EQ(device->create_depth_stencil_view(colour.get(), nullptr, whole.put()), e_invalid_arg);
}

TEST_F(FrontEnd, DynamicResourcesMapForWritingOnly) {
    BufferDesc desc;
    desc.ByteWidth = 16;
    desc.Usage = Usage::dynamic;
    desc.CPUAccessFlags = cpu_access::write;
    desc.BindFlags = bind::vertex_buffer;
    Ref<Buffer> buffer;
    ASSERT_EQ(device->create_buffer(&desc, nullptr, buffer.put()), s_ok);
    backend.take();
    MappedSubresource mapped;
    // Discarding gives memory whose old content must not be relied on, so the test writes all 16
    // bytes before it reads any back.
    ASSERT_EQ(context->map(buffer.get(), 0, Map::write_discard, 0, &mapped), s_ok);
    std::memset(mapped.pData, 7, 16);
    context->unmap(buffer.get(), 0);
    // Promises not to disturb data in use, and in return the earlier content stays: byte 15 is
    // still the 7 written before.
    ASSERT_EQ(context->map(buffer.get(), 0, Map::write_no_overwrite, 0, &mapped), s_ok);
    EXPECT_EQ(static_cast<uint8_t*>(mapped.pData)[15], 7);
    context->unmap(buffer.get(), 0);
    EXPECT_THAT(backend.take(), ElementsAre("map 0 type=4", "unmap 0", "map 0 type=5", "unmap 0"));

    messages.take();
    // Dynamic buffers take neither reading nor plain writing, and staging textures do not take
    // discarding even with both kinds of CPU access. Each refusal is reported, hence three
    // messages.
    EXPECT_EQ(context->map(buffer.get(), 0, Map::read, 0, &mapped), e_invalid_arg);
    EXPECT_EQ(context->map(buffer.get(), 0, Map::write, 0, &mapped), e_invalid_arg);
    Ref<Texture2D> staging =
        texture(Format::r8g8b8a8_unorm, 0, Usage::staging, cpu_access::read | cpu_access::write);
    EXPECT_EQ(context->map(staging.get(), 0, Map::write_discard, 0, &mapped), e_invalid_arg);
    EXPECT_EQ(messages.take().size(), 3u);

    // Default buffers take updates of byte ranges and copies between each other.
    desc.Usage = Usage::default_usage;
    // The description is reused, so the CPU access of the dynamic buffer must go; default usage
    // does not allow it.
    desc.CPUAccessFlags = 0;
    Ref<Buffer> target;
    ASSERT_EQ(device->create_buffer(&desc, nullptr, target.put()), s_ok);
    BufferDesc readable_desc = desc;
    // A default buffer cannot be mapped, so its bytes are read through a staging copy of the same
    // size, which may have no binding.
    readable_desc.Usage = Usage::staging;
    readable_desc.BindFlags = 0;
    readable_desc.CPUAccessFlags = cpu_access::read;
    Ref<Buffer> readable;
    ASSERT_EQ(device->create_buffer(&readable_desc, nullptr, readable.put()), s_ok);
    const uint8_t four[] = {1, 2, 3, 4};
    // For buffers the box counts bytes along its first axis: 4 up to but not including 8. The
    // other axes must span one unit, or the box would be empty.
    Box range{4, 0, 0, 8, 1, 1};
    context->update_subresource(target.get(), 0, &range, four, 4, 0);
    context->copy_resource(readable.get(), target.get());
    ASSERT_EQ(context->map(readable.get(), 0, Map::read, 0, &mapped), s_ok);
    const auto* read = static_cast<const uint8_t*>(mapped.pData);
    // Byte 3 lies just before the range and keeps its zero; bytes 4 and 7 are the first and last
    // of the four written.
    EXPECT_EQ(read[3], 0);
    EXPECT_EQ(read[4], 1);
    EXPECT_EQ(read[7], 4);
    context->unmap(readable.get(), 0);
}

using FrontEndDeathTest = FrontEnd;

TEST_F(FrontEndDeathTest, ContextEnteredWhileBusyEndsTheProcess) {
    // The back end calls into the context while the context is inside a call: what a second
    // thread using it at the same time would do.
    backend.during_execute = [this] { context->flush(); };
    const float black[] = {0, 0, 0, 1};
    Ref<Texture2D> target = texture(Format::r8g8b8a8_unorm, bind::render_target);
    Ref<RenderTargetView> view;
    ASSERT_EQ(device->create_render_target_view(target.get(), nullptr, view.put()), s_ok);
    // Gives the flush something to carry out. The hook runs only during an execute, so an empty
    // stream would never enter the context twice.
    context->clear_render_target_view(view.get(), black);
    EXPECT_DEATH(context->flush(), "used by two threads at once");
    // EXPECT_DEATH runs the flush in a child process, so here the clear is still recorded.
    // TearDown will flush it, and with the hook in place that would end the test program.
    backend.during_execute = nullptr;
}

TEST(Stereo, IsNeverAvailable) {
    EXPECT_EQ(nvapi::initialize(), nvapi::library_not_found);
    // Starts as true, so the test sees that the failing call still writes false. Callers that look
    // only at the flag then get the right answer.
    bool enabled = true;
    EXPECT_NE(nvapi::stereo_is_enabled(&enabled), nvapi::ok);
    EXPECT_FALSE(enabled);
    // The handle likewise starts non-null and must be cleared by the failing call.
    nvapi::StereoHandle handle = reinterpret_cast<nvapi::StereoHandle>(0x1);
    EXPECT_NE(nvapi::stereo_create_handle(nullptr, &handle), nvapi::ok);
    EXPECT_EQ(handle, nullptr);
}

} // namespace
} // namespace korvalin::d3d11
