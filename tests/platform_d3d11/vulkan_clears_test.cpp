// Depth-stencil and unordered-access clears on Vulkan (lavapipe, validation layer on), read back
// through staging copies.
#include "platform/d3d11/d3d11.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/window_layer_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace korvalin::d3d11 {
namespace {

// Runs clears on a real device and checks the resulting texels from the CPU side. Each test gets
// its own device and context, makes a small texture with a view on it, clears through the view and
// copies the result to memory it can read. Debug messages are collected throughout, and one left
// at teardown fails the test even when the texels are right.
class VulkanClears : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(create_device(nullptr, DriverType::hardware, nullptr, create_device_flag::debug,
                                nullptr, 0, sdk_version, device.put(), nullptr, context.put()),
                  s_ok);
    }
    void TearDown() override {
        // The messages are taken last, so those raised while unbinding state and submitting the
        // remaining work count too.
        context->clear_state();
        context->flush();
        EXPECT_THAT(messages.take(), testing::IsEmpty());
    }

    // Makes a 4x4 texture. Only staging usage gets CPU read access, which map needs later. A
    // failed creation is reported but doesn't stop the test, so the returned reference may be
    // empty.
    Ref<Texture2D> texture(Format format, uint32_t bind, Usage usage = Usage::default_usage) {
        Texture2DDesc desc;
        desc.Width = desc.Height = 4;
        desc.Format = format;
        desc.Usage = usage;
        desc.BindFlags = bind;
        desc.CPUAccessFlags = usage == Usage::staging ? cpu_access::read : 0;
        Ref<Texture2D> made;
        EXPECT_EQ(device->create_texture_2d(&desc, nullptr, made.put()), s_ok);
        return made;
    }

    // Declared first and therefore destroyed last, so it outlives the device and context whose
    // messages it collects.
    test::D3D11Messages messages;
    Ref<Device> device;
    Ref<DeviceContext> context;
};

TEST_F(VulkanClears, DepthClearsWriteTheViewsDepth) {
    Ref<Texture2D> depth = texture(Format::r32_typeless, bind::depth_stencil);
    DepthStencilViewDesc view_desc;
    view_desc.Format = Format::d32_float;
    view_desc.ViewDimension = DsvDimension::texture_2d;
    Ref<DepthStencilView> view;
    ASSERT_EQ(device->create_depth_stencil_view(depth.get(), &view_desc, view.put()), s_ok);
    // The stencil flag on a format without stencil clears depth only.
    context->clear_depth_stencil_view(view.get(), clear::depth | clear::stencil, 0.25f, 7);

    // The copy is allowed because both formats belong to the 32-bit typeless family; it moves the
    // bits without converting them.
    Ref<Texture2D> staging = texture(Format::r32_float, 0, Usage::staging);
    context->copy_resource(staging.get(), depth.get());
    MappedSubresource mapped;
    ASSERT_EQ(context->map(staging.get(), 0, Map::read, 0, &mapped), s_ok);
    for (uint32_t y = 0; y < 4; ++y) {
        float row[4];
        // Rows start RowPitch bytes apart, which may be more than the 16 bytes of four floats, so
        // each row is copied separately.
        std::memcpy(row, static_cast<uint8_t*>(mapped.pData) + y * mapped.RowPitch, sizeof row);
        // 0.25 is exact in binary floating point, so no tolerance is needed.
        EXPECT_THAT(row, testing::Each(0.25f));
    }
    context->unmap(staging.get(), 0);
}

TEST_F(VulkanClears, UnorderedAccessClearsConvertToTheViewsFormat) {
    Ref<Texture2D> target = texture(Format::r8g8b8a8_typeless, bind::unordered_access);
    UnorderedAccessViewDesc view_desc;
    view_desc.Format = Format::r8g8b8a8_unorm;
    view_desc.ViewDimension = UavDimension::texture_2d;
    Ref<UnorderedAccessView> view;
    ASSERT_EQ(device->create_unordered_access_view(target.get(), &view_desc, view.put()), s_ok);
    // Red with full alpha shows up swapped channels as well as wrong scaling: as unorm, 1.0
    // becomes 255 and 0.0 stays 0.
    const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    context->clear_unordered_access_view_float(view.get(), red);
    test::RgbaImage image = test::read_back(*device, *target);
    // 4 x 4 texels of 4 bytes make 64; the loop's iterators rely on this size.
    ASSERT_EQ(image.pixels.size(), 4u * 4u * 4u);
    for (size_t at = 0; at < image.pixels.size(); at += 4)
        EXPECT_THAT(std::vector<uint8_t>(image.pixels.begin() + at, image.pixels.begin() + at + 4),
                    testing::ElementsAre(255, 0, 0, 255));
}

} // namespace
} // namespace korvalin::d3d11
