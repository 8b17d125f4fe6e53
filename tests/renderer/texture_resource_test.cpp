/*
 * Checks how a DDS image becomes a texture resource: format codes, surface sizes, the order of the
 * surface pointers, refusal of damaged data, dropped mip levels and the load and unload pair. The
 * usual path builds an image with a known byte pattern, turns it into file bytes, patches a header
 * word or cuts the bytes where a case calls for it, and reads the result from a memory archive.
 * The tests then compare pointer distances and bytes with sizes worked out separately, or look for
 * a message in a log capture that was opened before the read. The last test goes through the load
 * and unload functions instead, with a recording device and an allocator that counts live blocks.
 */
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/pixel_format.h"
#include "renderer/core/render_globals.h"
#include "renderer/resources/dds_texture.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/resources/texture_resource.h"
#include "renderer/resources/tracking_allocator.h"
#include "tests/support/data_fixture.h"
#include "tests/support/doubles/recording_render_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_allocator.h"
#include "tools/data_writer/texture_writer.h"

#include <cstring>
#include <gtest/gtest.h>

namespace korvalin {
namespace {

using data_writer::DdsImage;

// An image of that description whose surfaces hold a counting byte pattern.
DdsImage image(const char* format, u32 kind, u32 width, u32 height, u32 depth, u32 mips) {
    DdsImage dds;
    dds.format = format;
    dds.kind = kind;
    dds.width = width;
    dds.height = height;
    dds.depth = depth;
    dds.mips = mips;
    // The size is computed from the description, so the fields above must be set first.
    dds.surfaces.resize(data_writer::dds_surfaces_bytes(dds));
    // i * 7 alone repeats after 256 bytes, so i / 256 shifts each following run by one: byte 0 is
    // 0 and byte 256 is 1. A surface read from a wrong 256-byte offset therefore does not compare
    // equal by accident.
    for (size_t i = 0; i < dds.surfaces.size(); ++i)
        dds.surfaces[i] = char(i * 7 + i / 256);
    return dds;
}

std::string resource(const DdsImage& dds, const std::string& category = "") {
    return data_writer::texture_resource(data_writer::dds_file(dds), category);
}

// The header word at index i of a DDS file (after the magic) replaced by value.
std::string with_header_word(std::string file, u32 index, u32 value) {
    // The magic takes bytes 0 to 3, so index 6, the mip count, is written at bytes 28 to 31. The
    // file is a by-value copy, which lets one undamaged image serve several cases.
    std::memcpy(file.data() + 4 + 4 * index, &value, 4);
    return file;
}

// Reads a resource in the constructor and keeps the outcome for the checks. The input string may
// be a temporary that is gone when the checks run, so the surfaces have to live in pixels and not
// in the input.
struct Read {
    explicit Read(const std::string& bytes, const IdValueTable* settings = nullptr,
                  bool swap = false)
        : texture(default_allocator()) {
        InputArchive archive = test::memory_archive(bytes, default_allocator(), swap);
        // 0x1234 is the resource name; the log checks expect it as sixteen hex digits,
        // 0000000000001234.
        ok = read_texture_resource(texture, archive, pixels, settings, 0x1234);
    }
    // The index must be below texture.data.size(). Byte pointers make the difference of two
    // surfaces a distance in bytes.
    const u8* surface(u32 i) const { return reinterpret_cast<const u8*>(texture.data[i]); }

    // As the loader's render context keeps pixel data: every block until it goes.
    TrackingAllocator pixels{default_allocator()};
    // Declared after pixels so that it is destroyed first, while the memory its data points to
    // still exists.
    TextureResource texture;
    bool ok = false;
};

// Codes without a usable block size must give 0 bytes and count as uncompressed. Block bytes
// cannot be derived from the nominal bits: code 8 has 4 bits per pixel, which would make 8 bytes
// for 4 x 4 pixels, but its block is 16.
TEST(PixelFormat, BlockBytesFollowTheFormatTable) {
    const struct {
        u32 code, block_bytes;
        bool compressed;
    } cases[] = {{4, 8, true},   {5, 16, true},  {0, 4, false},  {9, 16, false},
                 {22, 0, false}, {8, 16, true},  {34, 8, true},  {11, 8, false},
                 {19, 1, false}, {36, 0, false}, {37, 0, false}, {1000, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(pixel_format_block_bytes(c.code), c.block_bytes);
        EXPECT_EQ(pixel_format_block_compressed(c.code), c.compressed);
    }
    // The nominal bits of block formats differ from their block sizes.
    EXPECT_EQ(pixel_format_bits_per_pixel(8), 4u);
    EXPECT_EQ(pixel_format_bits_per_pixel(26), 16u);
}

TEST(DdsTexture, SurfaceSizesUseBlocksOfAtLeastOnePerSide) {
    // The levels are 32768, 8192, 2048, 512, 128 and 32 bytes, then 8 each for 4 x 4, 2 x 2 and 1
    // x 1, since a side never has less than one block.
    EXPECT_EQ(dds_surfaces_size(256, 256, 1, 1, 9, 8, true), 43704u);
    // Level sizes: the 256 x 128 DXT1 image's first surface is 64 x 32 blocks.
    EXPECT_EQ(dds_surfaces_size(256, 128, 1, 1, 1, 8, true), 16384u);
    EXPECT_EQ(dds_surfaces_size(1, 1, 1, 1, 1, 16, true), 16u);
    // Uncompressed sizes are not rounded up to blocks: 3 * 5 * 4 is 60.
    EXPECT_EQ(dds_surfaces_size(3, 5, 1, 1, 1, 4, false), 60u);
    // A side of 0 is counted as 1, giving one pixel of 4 bytes.
    EXPECT_EQ(dds_surfaces_size(0, 0, 1, 1, 1, 4, false), 4u);
    // Depth halves along with width and height, so the three levels have 16, 8 and 4 slices.
    EXPECT_EQ(dds_surfaces_size(64, 64, 16, 1, 3, 4, false), (4096u * 16 + 1024 * 8 + 256 * 4) * 4);
    // One face takes 256 bytes for 8 x 8 and 64 for 4 x 4; six faces repeat that chain.
    EXPECT_EQ(dds_surfaces_size(8, 8, 1, 6, 2, 4, false), (256u + 64) * 6);
}

TEST(DdsTexture, FormatsMapToTheirCodes) {
    const struct {
        const char* format;
        u32 code;
    } cases[] = {{"dxt1", 4},    {"dxt3", 5},  {"dxt5", 6},  {"ati1", 7},
                 {"ati2", 8},    {"rgba8", 0}, {"r16f", 13}, {"rgba16f", 14},
                 {"rgba32f", 9}, {"r16", 15},  {"rg16", 18}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        Read read(resource(image(c.format, 0, 8, 8, 1, 2)));
        ASSERT_TRUE(read.ok);
        EXPECT_EQ(read.texture.pixel_format, c.code);
        EXPECT_EQ(read.texture.data.size(), 2u);
        // The second level must start right after the first: 32 bytes on for dxt1 (2 x 2 blocks of
        // 8), 256 for rgba8.
        EXPECT_EQ(read.surface(1) - read.surface(0),
                  i64(dds_surfaces_size(8, 8, 1, 1, 1, pixel_format_block_bytes(c.code),
                                        pixel_format_block_compressed(c.code))));
    }
    // A 32-bit image without an alpha mask is the same format as one with it.
    std::string no_alpha =
        with_header_word(data_writer::dds_file(image("rgba8", 0, 4, 4, 1, 1)), 25, 0);
    Read read(data_writer::texture_resource(no_alpha, ""));
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.texture.pixel_format, 0u);
}

TEST(DdsTexture, Reads2dCubeAndVolumeSurfacesInFileOrder) {
    DdsImage dxt1 = image("dxt1", 0, 256, 128, 1, 9);
    Read flat(resource(dxt1));
    ASSERT_TRUE(flat.ok);
    EXPECT_EQ(flat.texture.image_type, 0u);
    EXPECT_EQ(flat.texture.depth, 1u);
    EXPECT_EQ(flat.texture.mip_levels, 9u);
    ASSERT_EQ(flat.texture.data.size(), 9u);
    EXPECT_EQ(flat.surface(1) - flat.surface(0), 16384);
    EXPECT_EQ(flat.surface(8) - flat.surface(7), 8); // the smallest levels are one block each
    // Comparing the whole length from the first pointer also shows that the nine levels lie in one
    // run without gaps.
    EXPECT_EQ(std::memcmp(flat.surface(0), dxt1.surfaces.data(), dxt1.surfaces.size()), 0);

    DdsImage cube = image("rgba8", 2, 8, 8, 1, 3);
    Read faces(resource(cube));
    ASSERT_TRUE(faces.ok);
    EXPECT_EQ(faces.texture.image_type, 2u);
    // For a cube, depth holds the number of faces.
    EXPECT_EQ(faces.texture.depth, 6u);
    ASSERT_EQ(faces.texture.data.size(), 18u);
    // The three levels of a face have 64, 16 and 4 pixels of 4 bytes, 336 bytes in all. Faces are
    // stored one after another with their full mip chain, so level m of a face is at index face *
    // 3 + m.
    u64 face_bytes = (64 + 16 + 4) * 4;
    for (u32 face = 0; face < 6; ++face) {
        EXPECT_EQ(u64(faces.surface(face * 3) - faces.surface(0)), face * face_bytes);
        EXPECT_EQ(faces.surface(face * 3 + 1) - faces.surface(face * 3), 64 * 4);
    }

    Read volume(resource(image("rgba8", 1, 64, 64, 16, 3)));
    ASSERT_TRUE(volume.ok);
    EXPECT_EQ(volume.texture.image_type, 1u);
    EXPECT_EQ(volume.texture.depth, 16u);
    // Each slice has its own pointer, grouped by level: 0 to 15 are level 0, 16 to 23 level 1 and
    // 24 to 27 level 2.
    ASSERT_EQ(volume.texture.data.size(), 16u + 8 + 4);
    EXPECT_EQ(volume.surface(16) - volume.surface(15), 64 * 64 * 4); // last slice of level 0
    EXPECT_EQ(volume.surface(24) - volume.surface(23), 32 * 32 * 4);
}

TEST(DdsTexture, CategoryFollowsTheArchiveByteOrderAndMayBeMissing) {
    std::string dds = data_writer::dds_file(image("dxt5", 0, 4, 4, 1, 1));
    Read little(data_writer::texture_resource(dds, "ui"));
    EXPECT_EQ(little.texture.category, IdHash32("ui").id);
    // The category is written big-endian and the archive swaps on reading, so the same id must
    // come out as in the little-endian case.
    Read big(data_writer::texture_resource(dds, "ui", data_writer::ByteOrder::big), nullptr, true);
    EXPECT_EQ(big.texture.category, IdHash32("ui").id);

    test::LogCapture log;
    // The bare DDS file ends after its surfaces, where the category word would follow. That is
    // logged but not refused, and the category stays 0.
    Read missing(dds);
    EXPECT_TRUE(missing.ok);
    EXPECT_EQ(missing.texture.category, 0u);
    EXPECT_TRUE(log.contains("0000000000001234 has no category word"));
}

TEST(DdsTexture, MipCountZeroCountsAsOne) {
    // Word 6 is the mip count.
    std::string file = with_header_word(data_writer::dds_file(image("rgba8", 0, 4, 4, 1, 1)), 6, 0);
    Read read(data_writer::texture_resource(file, ""));
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.texture.mip_levels, 1u);
    EXPECT_EQ(read.texture.data.size(), 1u);
}

TEST(DdsTexture, RefusesDamagedImagesWithAMessageAndKeepsNothing) {
    std::string flat = data_writer::dds_file(image("dxt1", 0, 16, 16, 1, 3));
    std::string cube = data_writer::dds_file(image("rgba8", 2, 4, 4, 1, 1));
    std::string volume = data_writer::dds_file(image("rgba8", 1, 4, 4, 2, 1));
    std::string bad_magic = flat;
    bad_magic[0] = 'X';
    // Each case damages one of three valid images. A 16 x 16 image has 5 possible levels (16, 8,
    // 4, 2, 1), so a count of 6 is the first one too many. The cube case keeps the cube flag 0x200
    // but sets five face bits, 0x7C00, where a full cube has six.
    const struct {
        const char* what;
        std::string file;
        const char* message;
    } cases[] = {
        {"magic", bad_magic, "DDS magic"},
        {"header cut", flat.substr(0, 100), "header is cut short"},
        {"surfaces cut", flat.substr(0, flat.size() - 8), "surfaces are cut short"},
        {"unknown four cc", with_header_word(flat, 20, 0x31545844u + 0x100), "pixel format"},
        {"unknown masks", with_header_word(cube, 22, 0xFFu), "pixel format"},
        {"zero width", with_header_word(flat, 3, 0), "width or height of 0"},
        {"zero height", with_header_word(flat, 2, 0), "width or height of 0"},
        {"cube of five faces", with_header_word(cube, 27, 0x200u | 0x7C00u), "six faces"},
        {"volume depth 0", with_header_word(volume, 5, 0), "depth of 0"},
        {"too many mips", with_header_word(flat, 6, 6), "more mip levels"},
        {"huge", with_header_word(with_header_word(flat, 3, 0xFFFFFFFFu), 2, 0xFFFFFFFFu),
         "larger than a device"},
        {"huge count", with_header_word(flat, 6, 0xFFFFFFFFu), "more mip levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case keeps the message of an earlier case from satisfying this
        // one.
        test::LogCapture log;
        Read read(data_writer::texture_resource(c.file, "ui"));
        EXPECT_FALSE(read.ok);
        EXPECT_TRUE(read.texture.data.empty());
        // A refused read may not leave pixel memory behind in the allocator it was given.
        EXPECT_EQ(read.pixels.block_count(), 0u);
        EXPECT_TRUE(log.contains("texture 0000000000001234 is refused")) << log.lines().size();
        EXPECT_TRUE(log.contains(c.message));
    }
}

// The setting is the number of top levels to drop at most. Dropping stops early when the halved
// size is unsuitable or too few levels would remain, and cubes and volumes keep all their levels.
TEST(TextureResource, SettingsDropTopLevelsOf2dTexturesOnly) {
    const struct {
        u32 kind, width, height, depth, mips, setting;
        u32 width_after, height_after, mips_after;
    } cases[] = {
        {0, 1024, 512, 1, 11, 2, 256, 128, 9},
        {0, 16, 16, 1, 5, 3, 8, 8, 4}, // the next halving would give 4 x 4
        {0, 16, 16, 1, 3, 3, 8, 8, 2}, // two levels must remain
        {0, 24, 24, 1, 5, 1, 12, 12, 4},
        {0, 20, 20, 1, 5, 1, 20, 20, 5}, // 10 is not a multiple of 4
        {0, 64, 64, 1, 1, 2, 64, 64, 1},
        {2, 64, 64, 1, 7, 2, 64, 64, 7},
        {1, 64, 64, 4, 7, 2, 64, 64, 7},
    };
    // The settings table is used through the render globals, so they must exist before the first
    // set and outlast the last read.
    create_render_globals();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " kind " << c.kind);
        render_texture_settings()->set(IdHash32("world").id, c.setting);
        Read read(resource(image("dxt1", c.kind, c.width, c.height, c.depth, c.mips), "world"),
                  render_texture_settings());
        ASSERT_TRUE(read.ok);
        EXPECT_EQ(read.texture.width, c.width_after);
        EXPECT_EQ(read.texture.height, c.height_after);
        EXPECT_EQ(read.texture.mip_levels, c.mips_after);
        if (c.kind == 0) {
            // The kept pointers are those of the levels after the dropped ones.
            ASSERT_EQ(read.texture.data.size(), c.mips_after);
            DdsImage whole = image("dxt1", 0, c.width, c.height, 1, c.mips);
            // Byte offset of the first kept level, as the size of the dropped ones. In the first
            // case these are 1024 x 512 and 512 x 256, so 262144 + 65536 = 327680. With nothing
            // dropped the level count is 0 and the offset has to be 0.
            u64 first = dds_surfaces_size(c.width, c.height, 1, 1, c.mips - c.mips_after, 8, true);
            EXPECT_EQ(std::memcmp(read.surface(0), whole.surfaces.data() + first,
                                  whole.surfaces.size() - first),
                      0);
        }
        // A category the settings do not list drops nothing.
        Read other(resource(image("dxt1", c.kind, c.width, c.height, c.depth, c.mips), "ui"),
                   render_texture_settings());
        EXPECT_EQ(other.texture.mip_levels, c.mips);
    }
    destroy_render_globals();
}

TEST(TextureResource, LoadAllocatesTheDeviceTextureAndUnloadReleasesIt) {
    test::RecordingRenderDevice device;
    RenderResourceContext* context = device.new_resource_context();
    test::TestAllocator type_allocator;
    std::string bytes = resource(image("dxt1", 0, 8, 8, 1, 2), "ui");
    u64 name = 0x1234;

    InputArchive archive = test::memory_archive(bytes, default_allocator());
    auto* texture = static_cast<TextureResource*>(
        load_texture_resource(nullptr, &name, archive, type_allocator, context, nullptr));
    ASSERT_NE(texture, nullptr);
    EXPECT_NE(texture->handle, no_render_handle);
    EXPECT_EQ(texture->pixel_format, 4u);
    EXPECT_EQ(context->commands().size() != 0, true);
    // Unloading takes the allocator and context used for loading; the live block count then shows
    // that the texture object went back too.
    unload_texture_resource(nullptr, texture, type_allocator, context);
    EXPECT_EQ(type_allocator.live_blocks, 0u);

    // Refused data gives null, so the resource is absent and the default stands in.
    std::string damaged = bytes;
    // Byte 1 lies in the DDS magic, so the read is refused. The load must then also give back what
    // it took from the type allocator, as there is no texture to unload.
    damaged[1] = 'X';
    InputArchive bad = test::memory_archive(damaged, default_allocator());
    EXPECT_EQ(load_texture_resource(nullptr, &name, bad, type_allocator, context, nullptr),
              nullptr);
    EXPECT_EQ(type_allocator.live_blocks, 0u);

    // Without a renderer the texture exists, empty, with handle 0.
    InputArchive unread = test::memory_archive(bytes, default_allocator());
    texture = static_cast<TextureResource*>(
        load_texture_resource(nullptr, &name, unread, type_allocator, nullptr, nullptr));
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->handle, 0u);
    EXPECT_EQ(texture->pixel_format, pixel_format_none);
    EXPECT_TRUE(texture->data.empty());
    // A texture loaded without a context is unloaded without one as well.
    unload_texture_resource(nullptr, texture, type_allocator, nullptr);
    // Unloading null must be accepted and change nothing, since a refused load returns null.
    unload_texture_resource(nullptr, nullptr, type_allocator, context);
    EXPECT_EQ(type_allocator.live_blocks, 0u);
    // Released last, because the unload calls above still use the context.
    device.release_resource_context(context);
}

} // namespace
} // namespace korvalin
