// The creators behind the resource manager's pools, over the graphics layer's recording double:
// textures from data and their subresource layout, render targets and every view they get,
// updates, render-target copies, constant buffers, geometry buffers and vertex declarations.
#include "foundation/memory/memory_globals.h"
#include "renderer/core/pixel_format.h"
#include "renderer/d3d11/d3d_render_context_executor.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/d3d11/d3d_resource_manager.h"
#include "renderer/d3d11/d3d_texture_creator.h"
#include "renderer/d3d11/render_device_settings.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/doubles/recording_d3d11.h"
#include "tests/support/textured_draws.h"
#include "tests/support/window_layer_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace korvalin::d3d_resource_creators_test {
namespace {

using namespace d3d11;
using testing::ElementsAre;

using test::render_handle;

// Runs the resource manager's create, update, destroy and copy paths on a real D3DRenderDevice
// whose Direct3D layer is a recording double, then checks both the entries the manager keeps and
// the calls the double received. Each fixture test describes a resource, hands it to manager(),
// looks the entry up again by handle or description, and compares it with the recorded call
// strings or with bytes fetched through read(). The record is shared state: calls() and
// backend.take() empty it, so every check covers only what happened since the last one. The
// texture layout test needs no device and calls the layout function directly.
class D3DCreators : public testing::Test {
protected:
    // The adapter list has to be set before the device is initialised, since the level given here
    // is what the single adapter reports. The final take() drops whatever initialisation recorded,
    // so a test that matches the whole record starts from an empty one. EXPECT is used because
    // gtest's ASSERT macros return from the function and cannot appear in a constructor.
    explicit D3DCreators(u32 level = feature_level::level_11_0) {
        backend.adapters = {{"recording adapter", level}};
        device_ = std::make_unique<D3DRenderDevice>(nullptr);
        RenderDeviceSettings settings;
        EXPECT_TRUE(device_->initialize(&settings));
        backend.take();
    }

    D3DResourceManager& manager() { return device_->resource_manager(); }
    DeviceContext& immediate() { return device_->device()->immediate(); }

    // The bytes of one subresource, through a staging copy.
    std::vector<u8> read(Resource* resource, u32 subresource) {
        // The staging texture starts from the source's own description, so size, format, mip count
        // and array size match as copy_resource requires, and a subresource index means the same
        // in both. Direct3D 11 allows no bind flags on a staging resource, and the cube flag must
        // not carry over either, hence the zeroed fields.
        Texture2DDesc desc = resource->texture_2d_desc();
        desc.Usage = Usage::staging;
        desc.BindFlags = 0;
        desc.MiscFlags = 0;
        desc.CPUAccessFlags = cpu_access::read;
        Ref<Texture2D> staging;
        EXPECT_EQ(device_->device()->create_texture_2d(&desc, nullptr, staging.put()), s_ok);
        immediate().copy_resource(staging.get(), resource);
        MappedSubresource mapped;
        EXPECT_EQ(immediate().map(staging.get(), subresource, Map::read, 0, &mapped), s_ok);
        const u8* bytes = static_cast<const u8*>(mapped.pData);
        // DepthPitch is the size of the whole mapped subresource, so all rows are taken in one
        // piece. The bytes are copied out before unmap, after which the mapped pointer is no
        // longer valid.
        std::vector<u8> out(bytes, bytes + mapped.DepthPitch);
        immediate().unmap(staging.get(), subresource);
        return out;
    }

    // The calls of the double that start with the prefix, forgotten afterwards.
    std::vector<std::string> calls(const std::string& prefix) {
        // The flush comes first so that commands still queued on the immediate context are handed
        // over before the record is read. The take() below empties the entire record, not just the
        // matching calls, so asking for a second prefix about the same step would find nothing.
        immediate().flush();
        std::vector<std::string> found = backend.calls_starting(prefix);
        backend.take();
        return found;
    }

    test::D3D11Messages messages;
    test::RecordingD3D11 backend;
    // Declared last and therefore destroyed first: the device goes away while the double and the
    // message collector it ran against still exist.
    std::unique_ptr<D3DRenderDevice> device_;
};

TEST(TextureLayout, RowPitchesUseBlocksAndTotalsCoverEveryLevel) {
    CreateTexturePayload bc1{0, 0, pixel_format_bc1, 0, 0, 256, 256, 1, 9, 0, 48, 0};
    Array<TextureSubresource> layout(default_allocator());
    // BC1 stores 8 bytes per 4 x 4 block. Level 0 is 64 x 64 blocks, 32768 bytes; the next levels
    // add 8192, 2048, 512, 128 and 32, and the last three take one block of 8 bytes each, which
    // gives 43704.
    EXPECT_EQ(texture_subresources(bc1, nullptr, layout), 43704u);
    std::vector<u32> pitches;
    for (const TextureSubresource& subresource : layout)
        pitches.push_back(subresource.row_pitch);
    // A row of level 0 is 64 blocks of 8 bytes, 512. The 2 x 2 and 1 x 1 levels still occupy a
    // full block, so the pitch stops halving at 8 instead of falling to 4 and 2.
    EXPECT_THAT(pitches, ElementsAre(512, 256, 128, 64, 32, 16, 8, 8, 8));

    // A volume lists each level's depth slices, each with its slice pitch.
    CreateTexturePayload volume{0, 0, pixel_format_r8g8b8a8, 1, 0, 64, 64, 16, 3, 0, 48, 0};
    texture_subresources(volume, nullptr, layout);
    // The array still held the nine BC1 levels, so a size of exactly 28 also shows that the layout
    // is replaced and not appended to. Level 0 takes indices 0 to 15, which makes index 16 the
    // first slice of level 1, 32 texels wide.
    ASSERT_EQ(layout.size(), 16u + 8 + 4);
    EXPECT_EQ(layout[0].slice_pitch, 64u * 64 * 4);
    EXPECT_EQ(layout[16].row_pitch, 32u * 4);
}

TEST_F(D3DCreators, CubeTexturesGetTheirFacesWithRedAndBlueExchangedInACopy) {
    // Six faces of three levels, format 0: each texel blue, green, red, alpha = face, 1, 2, 3.
    RenderTexture texture(default_allocator());
    texture.handle = render_handle(render_resource_texture, 1);
    texture.pixel_format = pixel_format_r8g8b8a8;
    // Image type 2 makes a cube, and depth then counts the faces. In the volume test below, type 1
    // makes depth the number of slices.
    texture.image_type = 2;
    texture.width = texture.height = 4;
    texture.depth = 6;
    texture.mip_levels = 3;
    std::vector<std::vector<u8>> surfaces;
    // Surfaces are listed face by face with all levels of a face together, the order in which
    // Direct3D numbers subresources: level + face * levels.
    for (u8 face = 0; face < 6; ++face)
        for (u32 side : {4u, 2u, 1u}) {
            std::vector<u8>& surface = surfaces.emplace_back();
            for (u32 i = 0; i < side * side; ++i)
                surface.insert(surface.end(), {face, 1, 2, 3});
            // The address stays good while the outer vector grows, because moving an inner vector
            // keeps its heap buffer.
            texture.data.push_back(reinterpret_cast<u64>(surface.data()));
        }
    std::vector<std::vector<u8>> original = surfaces;
    manager().create(texture);
    // Format 27 is the typeless RGBA8 format. A typeless texture is what lets the unorm view and
    // the sRGB view checked below both be made on the same texels.
    EXPECT_THAT(calls("create_texture_2d"),
                ElementsAre("create_texture_2d 4x4 format=27 usage=0 bind=0x8"));
    TextureEntry* entry = manager().texture(texture.handle);
    ASSERT_TRUE(entry && entry->holder && entry->holder->resource);
    EXPECT_EQ(entry->byte_size, 6u * (16 + 4 + 1) * 4);
    const Texture2DDesc& desc = entry->holder->resource->texture_2d_desc();
    EXPECT_EQ(desc.ArraySize, 6u);
    EXPECT_EQ(desc.MiscFlags, resource_misc::texture_cube);
    ASSERT_TRUE(entry->view && entry->srgb_view);
    EXPECT_EQ(entry->view->desc().ViewDimension, SrvDimension::texture_cube);
    EXPECT_EQ(entry->view->desc().Format, Format::r8g8b8a8_unorm);
    EXPECT_EQ(entry->srgb_view->desc().Format, Format::r8g8b8a8_unorm_srgb);

    // Face 4 with three levels per face puts its top level at subresource 12. Its source texel is
    // 4, 1, 2, 3; with the first and third bytes exchanged it reads 2, 1, 4, 3.
    std::vector<u8> face_four_top = read(entry->holder->resource.get(), 4 * 3);
    EXPECT_THAT(std::vector<u8>(face_four_top.begin(), face_four_top.begin() + 4),
                ElementsAre(2, 1, 4, 3));
    EXPECT_EQ(surfaces, original);

    // The same data makes the same texture again.
    manager().destroy(render_resource_texture, texture.handle);
    manager().create(texture);
    entry = manager().texture(texture.handle);
    std::vector<u8> again = read(entry->holder->resource.get(), 4 * 3);
    EXPECT_EQ(again, face_four_top);
}

TEST_F(D3DCreators, UpdatesReplaceLevelsInPlaceOrMakeTheTextureAgain) {
    // BC1, 8 x 8 with two levels: rows of blocks are 16 bytes, not 4 bits times 8 pixels.
    std::vector<u8> level0(32), level1(8);
    for (u32 i = 0; i < 32; ++i)
        level0[i] = u8(i);
    for (u32 i = 0; i < 8; ++i)
        level1[i] = u8(100 + i);
    RenderTexture texture(default_allocator());
    texture.handle = render_handle(render_resource_texture, 2);
    texture.pixel_format = pixel_format_bc1;
    texture.width = texture.height = 8;
    texture.mip_levels = 2;
    texture.data.push_back(reinterpret_cast<u64>(level0.data()));
    texture.data.push_back(reinterpret_cast<u64>(level1.data()));
    manager().create(texture);
    backend.take();

    // The bytes change inside the same buffer, so the addresses in texture.data still hold. Only
    // level 0 differs from what was uploaded, and level 1 must come through the update unchanged.
    for (u8& byte : level0)
        byte = u8(byte + 50);
    D3DRenderContextExecutor& executor = *device_->executor();
    manager().update(executor, texture, nullptr);
    // This check has to precede the reads, since read() creates a staging texture of its own. The
    // take() after them clears those creations before the next check.
    EXPECT_THAT(calls("create_texture_2d"), testing::IsEmpty());
    Resource* made = manager().texture(texture.handle)->holder->resource.get();
    EXPECT_EQ(read(made, 0), level0);
    EXPECT_EQ(read(made, 1), level1);

    backend.take();
    // A new width cannot fit the existing texture, so update has to create one. At 16 x 8 the
    // levels are 4 x 2 and 2 x 1 blocks, 64 and 16 bytes. Assigning the larger sizes may move the
    // buffers, which is why both addresses are stored again.
    texture.width = 16;
    level0.assign(64, 9);
    level1.assign(16, 7);
    texture.data[0] = reinterpret_cast<u64>(level0.data());
    texture.data[1] = reinterpret_cast<u64>(level1.data());
    manager().update(executor, texture, nullptr);
    EXPECT_THAT(calls("create_texture_2d"),
                ElementsAre("create_texture_2d 16x8 format=70 usage=0 bind=0x8"));
}

// The views each kind of target gets, by format code, layers and feature level.
TEST_F(D3DCreators, RenderTargetsGetTheViewsTheirBindingAllows) {
    // Each call uses its own slot, so the targets live side by side in the manager. The entry is
    // fetched through the description, the same lookup the renderer's reads of a target go through
    // in the copy test.
    auto make = [&](u32 slot, u32 format, u32 layers, u32 image_type = 0) {
        RenderTarget target;
        target.handle = render_handle(render_resource_render_target, slot);
        target.pixel_format = format;
        target.image_type = image_type;
        target.width = target.height = 8;
        target.layers = layers;
        target.mip_levels = 1;
        manager().create(target);
        return manager().render_target(&target);
    };
    RenderTargetEntry* depth = make(1, pixel_format_depth_stencil, 1);
    ASSERT_TRUE(depth && depth->texture);
    // A depth target fills depth_views and leaves views empty. Its shader view needs a different
    // format from its depth view: r24_unorm_x8_typeless exposes the 24 depth bits to shaders and
    // hides the stencil.
    EXPECT_TRUE(depth->depth_target);
    EXPECT_TRUE(depth->views.empty());
    ASSERT_EQ(depth->depth_views.size(), 1u);
    EXPECT_EQ(depth->depth_views[0]->desc().Format, Format::d24_unorm_s8_uint);
    ASSERT_TRUE(depth->shader_view);
    EXPECT_EQ(depth->shader_view->desc().Format, Format::r24_unorm_x8_typeless);
    EXPECT_FALSE(depth->unordered_view);

    RenderTargetEntry* colour = make(2, pixel_format_r8g8b8a8, 1);
    EXPECT_TRUE(colour->unordered_view);
    // view_dimension carries the numeric value of the Direct3D shader view dimension: 4 for a 2D
    // texture, 5 for a 2D array, 8 for a volume and 9 for a cube.
    EXPECT_EQ(colour->view_dimension, 4u);

    RenderTargetEntry* layered = make(3, pixel_format_r8g8b8a8, 4);
    EXPECT_EQ(layered->view_dimension, 5u);
    ASSERT_EQ(layered->views.size(), 4u);
    ASSERT_EQ(layered->srgb_views.size(), 4u);
    // Every layer gets a render view of its own, starting at its slice, and a separate sRGB view
    // because this format has a distinct sRGB counterpart.
    for (u32 slice = 0; slice < 4; ++slice) {
        EXPECT_EQ(layered->views[slice]->desc().FirstArraySlice, slice);
        EXPECT_EQ(layered->srgb_views[slice]->desc().Format, Format::r8g8b8a8_unorm_srgb);
        EXPECT_NE(layered->srgb_views[slice].get(), layered->views[slice].get());
    }
    EXPECT_EQ(layered->shader_view->desc().ViewDimension, SrvDimension::texture_2d_array);

    // Where the sRGB format is the linear one, the sRGB slots share the linear views.
    RenderTargetEntry* shared = make(4, pixel_format_r32f, 2);
    ASSERT_EQ(shared->views.size(), 2u);
    EXPECT_EQ(shared->srgb_views[1].get(), shared->views[1].get());
    EXPECT_EQ(shared->srgb_shader_view.get(), shared->shader_view.get());

    RenderTargetEntry* cube = make(5, pixel_format_r16g16b16a16f, 6, 2);
    EXPECT_EQ(cube->view_dimension, 9u);
    EXPECT_EQ(cube->shader_view->desc().ViewDimension, SrvDimension::texture_cube);

    // A buffer format yields a buffer in place of a texture: 8 x 8 elements of 4 bytes, 256 bytes
    // in all. It has no render views, so it is reached only through the shader and unordered
    // views.
    RenderTargetEntry* buffer = make(6, pixel_format_buffer_32f, 1);
    EXPECT_FALSE(buffer->texture);
    ASSERT_TRUE(buffer->buffer);
    EXPECT_EQ(buffer->byte_size, 8u * 8 * 4);
    EXPECT_TRUE(buffer->views.empty());
    ASSERT_TRUE(buffer->shader_view && buffer->unordered_view);
    EXPECT_EQ(buffer->unordered_view->desc().NumElements, 64u);
    // Bind 0x88 joins shader resource (0x8) and unordered access (0x80), and misc 0x40 marks a
    // structured buffer, which is why a stride is given. The single match also shows that none of
    // the earlier targets made a buffer.
    EXPECT_THAT(calls("create_buffer"),
                ElementsAre("create_buffer 256 usage=0 bind=0x88 cpu=0x0 misc=0x40 stride=4"));
    EXPECT_TRUE(messages.take().empty());
}

TEST_F(D3DCreators, VolumesAreThreeDimensionalTexturesAndTargets) {
    // 4 x 4 x 2, two levels, format 0: level 0 has two slices, level 1 one.
    std::vector<std::vector<u8>> slices;
    RenderTexture texture(default_allocator());
    texture.handle = render_handle(render_resource_texture, 1);
    texture.pixel_format = pixel_format_r8g8b8a8;
    texture.image_type = 1;
    texture.width = texture.height = 4;
    texture.depth = 2;
    texture.mip_levels = 2;
    for (u32 texels : {16u, 16u, 4u}) {
        std::vector<u8>& slice = slices.emplace_back();
        // The slice is already in the vector when size() is read, so the three slices are filled
        // with 1, 2 and 3.
        for (u32 i = 0; i < texels; ++i)
            slice.insert(slice.end(), {u8(slices.size()), 0, 9, 255});
        texture.data.push_back(reinterpret_cast<u64>(slice.data()));
    }
    manager().create(texture);
    EXPECT_THAT(calls("create_texture_3d"),
                ElementsAre("create_texture_3d 4x4x2 format=27 bind=0x8"));
    TextureEntry* entry = manager().texture(texture.handle);
    ASSERT_TRUE(entry && entry->holder && entry->view);
    EXPECT_EQ(entry->holder->view_dimension, 8u);
    EXPECT_EQ(entry->view->desc().ViewDimension, SrvDimension::texture_3d);
    // Level 0 has two slices of 16 texels and level 1 one slice of 4, so 36 texels of 4 bytes,
    // 144.
    EXPECT_EQ(entry->byte_size, (16u * 2 + 4) * 4);

    RenderTarget target;
    target.handle = render_handle(render_resource_render_target, 2);
    target.pixel_format = pixel_format_r8g8b8a8;
    target.image_type = 1;
    target.width = target.height = 8;
    target.layers = 4;
    manager().create(target);
    RenderTargetEntry* volume = manager().render_target(&target);
    ASSERT_TRUE(volume && volume->volume);
    EXPECT_EQ(volume->view_dimension, 8u);
    // Unlike a layered 2D target, which gets a view per layer, a volume gets one render view
    // spanning all four slices, and no sRGB render views.
    ASSERT_EQ(volume->views.size(), 1u);
    EXPECT_EQ(volume->views[0]->desc().ViewDimension, RtvDimension::texture_3d);
    EXPECT_EQ(volume->views[0]->desc().ArraySize, 4u);
    EXPECT_TRUE(volume->srgb_views.empty());
    ASSERT_TRUE(volume->shader_view && volume->unordered_view);
    EXPECT_EQ(volume->unordered_view->desc().ViewDimension, UavDimension::texture_3d);
    EXPECT_TRUE(messages.take().empty());
}

// The same fixture with an adapter that reports feature level 10.1, so the device and its creators
// work under the lower level from the start.
class D3DCreatorsAt10_1 : public D3DCreators {
protected:
    D3DCreatorsAt10_1() : D3DCreators(feature_level::level_10_1) {}
};

TEST_F(D3DCreatorsAt10_1, ColourTargetsHaveNoUnorderedAccessView) {
    RenderTarget target;
    target.handle = render_handle(render_resource_render_target, 1);
    target.pixel_format = pixel_format_r8g8b8a8;
    target.width = target.height = 8;
    manager().create(target);
    RenderTargetEntry* entry = manager().render_target(&target);
    ASSERT_TRUE(entry && entry->texture);
    // Typed unordered access to textures needs feature level 11.0. The target must still be
    // created and stay drawable without that view, so callers have to expect a null one.
    EXPECT_FALSE(entry->unordered_view);
    EXPECT_EQ(entry->views.size(), 1u);
}

// Reads of a bound target refresh its copy while the layer's budget lasts.
TEST_F(D3DCreators, TargetCopiesRefreshWithinTheBudgetAndAreSharedByShape) {
    RenderTarget bound_description;
    bound_description.handle = render_handle(render_resource_render_target, 1);
    bound_description.pixel_format = pixel_format_r8g8b8a8;
    bound_description.width = bound_description.height = 4;
    manager().create(bound_description);
    RenderTargetEntry* bound = manager().render_target(&bound_description);
    ASSERT_TRUE(bound && bound->texture);
    D3DRenderContextExecutor& executor = *device_->executor();
    // Clears the target to a known red, asks for the copy and returns its first byte, which is red
    // times 255 when the copy was refreshed and the earlier value when it was not.
    auto read_after_clear = [&](float red) {
        const float colour[] = {red, 0, 0, 1};
        immediate().clear_render_target_view(bound->views[0].get(), colour);
        RenderTargetEntry* copy =
            manager().target_copy_for_read(executor, bound_description, *bound);
        EXPECT_TRUE(copy && copy->texture);
        return copy ? read(copy->texture.get(), 0)[0] : 0;
    };
    // With a budget of 2 the first two reads copy, giving 0.2 * 255 = 51 and 0.4 * 255 = 102. The
    // third finds the budget spent and still sees 102, not 153. The budget stops at 0, which
    // matters because a negative value means no limit.
    executor.target_copy_budget = 2;
    EXPECT_EQ(read_after_clear(0.2f), 51);
    EXPECT_EQ(read_after_clear(0.4f), 102);
    EXPECT_EQ(read_after_clear(0.6f), 102);
    EXPECT_EQ(executor.target_copy_budget, 0);

    // With -1 each read refreshes and the counter is left alone; counting it down would be
    // harmless here but counting it up would reach 0 and stop the copies.
    executor.target_copy_budget = -1;
    EXPECT_EQ(read_after_clear(0.6f), 153);
    EXPECT_EQ(read_after_clear(0.8f), 204);
    EXPECT_EQ(executor.target_copy_budget, -1);

    // Another target of the same shape, even with another clear colour, shares the copy; one of
    // another size gets its own, and the first copy keeps its address.
    RenderTargetEntry* first = manager().target_copy_for_read(executor, bound_description, *bound);
    RenderTarget twin = bound_description;
    twin.clear_colour[1] = 1.0f;
    EXPECT_EQ(manager().target_copy_for_read(executor, twin, *bound), first);
    RenderTarget larger = bound_description;
    larger.width = 8;
    RenderTargetEntry* other = manager().target_copy_for_read(executor, larger, *bound);
    EXPECT_NE(other, first);
    // Thirty-one further widths make the set of copies grow well past its first size. The first
    // copy's pointer must survive that, since callers hold on to entries between lookups.
    for (u32 width = 9; width < 40; ++width) {
        larger.width = width;
        manager().target_copy_for_read(executor, larger, *bound);
    }
    EXPECT_EQ(manager().target_copy_for_read(executor, bound_description, *bound), first);
}

TEST_F(D3DCreators, ConstantBuffersAreDynamicAndFilledByDiscard) {
    RenderConstantBuffer constants;
    constants.handle = render_handle(render_resource_constant_buffer, 1);
    constants.size = 32;
    manager().create(constants);
    // Usage 2 is dynamic, bind 0x4 constant buffer and cpu 0x10000 write access. Creation takes no
    // values; they arrive with the first update.
    EXPECT_THAT(calls("create_buffer"),
                ElementsAre("create_buffer 32 usage=2 bind=0x4 cpu=0x10000 misc=0x0 stride=0"));
    float values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    D3DRenderContextExecutor& executor = *device_->executor();
    manager().update(executor, constants, values);
    // Map type 4 is write-discard, which hands out fresh memory so that draws still using the old
    // constants are not disturbed. The exact match shows that the update makes no new buffer.
    EXPECT_THAT(backend.take(), ElementsAre("map 0 type=4", "unmap 0"));
    manager().destroy(render_resource_constant_buffer, constants.handle);
    EXPECT_EQ(manager().constant_buffer(constants.handle), nullptr);
}

TEST_F(D3DCreators, StreamsAndTypedBuffersUpdateInPlaceOrGrow) {
    D3DRenderContextExecutor& executor = *device_->executor();
    // Sized for the largest update below, 120 vertices of 32 bytes, so every create and update has
    // enough bytes to read.
    std::vector<u8> vertices(120 * 32, 1);
    RenderVertexStream stream;
    stream.handle = render_handle(render_resource_vertex_stream, 1);
    stream.mode = 1;
    stream.vertex_count = 100;
    stream.stride = 32;
    manager().create(stream, vertices.data());
    EXPECT_THAT(calls("create_buffer"),
                ElementsAre("create_buffer 3200 usage=0 bind=0x1 cpu=0x0 misc=0x0 stride=0"));
    stream.vertex_count = 50;
    manager().update(executor, stream, vertices.data());
    EXPECT_THAT(calls("create_buffer"), testing::IsEmpty());
    // The count stays at the 100 vertices the buffer was made for and does not follow the smaller
    // update. Going to 120 exceeds it, and a buffer of 120 * 32 = 3840 bytes is made.
    EXPECT_EQ(manager().stream(stream.handle)->count, 100u);
    stream.vertex_count = 120;
    manager().update(executor, stream, vertices.data());
    EXPECT_THAT(calls("create_buffer"),
                ElementsAre("create_buffer 3840 usage=0 bind=0x1 cpu=0x0 misc=0x0 stride=0"));

    std::vector<u8> indices(64 * 4, 0);
    RenderIndexStream index;
    index.handle = render_handle(render_resource_index_stream, 2);
    index.mode = 1;
    index.index_count = 64;
    manager().create(index, indices.data());
    // For index streams this field holds the format number: 57 is r16_uint and 42 is r32_uint.
    // Switching to 32-bit indices doubles 64 indices from 128 to 256 bytes, so the buffer is made
    // again although the count is the same.
    EXPECT_EQ(manager().stream(index.handle)->stride_or_format, 57u);
    index.index_32 = 1;
    manager().update(executor, index, indices.data());
    EXPECT_EQ(manager().stream(index.handle)->stride_or_format, 42u);
    EXPECT_THAT(calls("create_buffer"),
                ElementsAre("create_buffer 128 usage=0 bind=0x2 cpu=0x0 misc=0x0 stride=0",
                            "create_buffer 256 usage=0 bind=0x2 cpu=0x0 misc=0x0 stride=0"));

    // A dynamic typed buffer: a smaller update maps with discard; the view keeps its elements.
    std::vector<u8> elements(4096, 3);
    struct {
        u64 first_word = 0;
        const void* data;
    } source{0, elements.data()};
    RenderTypedBuffer typed;
    typed.handle = render_handle(render_resource_typed_buffer, 3);
    typed.size = 4096;
    typed.dynamic = 1;
    // Only the address is stored, so the struct has to outlive the update as well as the creation.
    typed.source = &source;
    manager().create(typed, elements.data());
    backend.take();
    typed.size = 1024;
    manager().update(executor, typed, elements.data());
    EXPECT_THAT(backend.take(), ElementsAre("map 0 type=4", "unmap 0"));
    TypedBufferEntry* entry = manager().typed_buffer(typed.handle);
    ASSERT_TRUE(entry && entry->view);
    EXPECT_EQ(entry->view->desc().NumElements, 256u);
    // The capacity remains the 4096 bytes of the creation, although the last update carried only
    // 1024.
    EXPECT_EQ(entry->capacity, 4096u);

    // A streamed stream is the caller's memory: nothing is made, nothing released.
    RenderVertexStream streamed;
    streamed.handle = render_handle(render_resource_vertex_stream, 4);
    // Mode 2 makes the entry keep the caller's pointer itself, as the data check shows, so that
    // memory has to outlive the entry. The mode 1 streams above get a buffer of their own.
    streamed.mode = 2;
    streamed.vertex_count = 3;
    streamed.stride = 12;
    manager().create(streamed, vertices.data());
    EXPECT_THAT(calls("create_buffer"), testing::IsEmpty());
    EXPECT_EQ(manager().stream(streamed.handle)->data, vertices.data());
    manager().destroy(render_resource_vertex_stream, streamed.handle);
    EXPECT_THAT(backend.take(), testing::IsEmpty());
}

TEST_F(D3DCreators, DeclarationOffsetsRunPerInputSlot) {
    RenderVertexDeclaration declaration;
    declaration.handle = render_handle(render_resource_vertex_declaration, 1);
    declaration.channels[0] = {0, 2, 0, 0, 0};
    declaration.channels[1] = {1, 2, 0, 0, 0};
    declaration.channels[2] = {4, 1, 0, 0, 0};
    declaration.channels[3] = {4, 3, 1, 1, 1};
    declaration.channel_count = 4;
    manager().create(declaration);
    VertexDeclarationEntry* entry = manager().vertex_declaration(declaration.handle);
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->elements.size(), 4u);
    // The first two channels are three floats each, so slot 0 runs 0, 12, 24. The fourth channel
    // reads from slot 1 and starts again at 0; one running offset for all slots would have put it
    // at 32.
    const u32 offsets[] = {0, 12, 24, 0};
    const Format formats[] = {Format::r32g32b32_float, Format::r32g32b32_float,
                              Format::r32g32_float, Format::r32g32b32a32_float};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(entry->elements[i].AlignedByteOffset, offsets[i]) << i;
        EXPECT_EQ(entry->elements[i].Format, formats[i]) << i;
    }
    EXPECT_STREQ(entry->elements[2].SemanticName, "TEXCOORD");
    // This compares addresses, not text: both elements point at the same semantic name string and
    // are told apart by their semantic index.
    EXPECT_EQ(entry->elements[2].SemanticName, entry->elements[3].SemanticName);
    EXPECT_EQ(entry->elements[3].SemanticIndex, 1u);
    EXPECT_EQ(entry->elements[3].InputSlot, 1u);
    EXPECT_EQ(entry->elements[3].InputSlotClass, InputClassification::per_instance_data);
    EXPECT_EQ(entry->elements[3].InstanceDataStepRate, 1u);
    // Direct3D requires a step rate of 0 for per-vertex elements; only the per-instance channel
    // advances by 1.
    EXPECT_EQ(entry->elements[0].InstanceDataStepRate, 0u);
}

} // namespace
} // namespace korvalin::d3d_resource_creators_test
