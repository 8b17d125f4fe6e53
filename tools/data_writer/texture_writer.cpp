/*
 * Builds texture resources: a DDS image with a category id behind it. write_texture collects all
 * statements first, then takes one of three ways: a finished DDS file as it is, PNG images that
 * rgba_dds_image turns into levels, or raw surfaces with a size. The last two meet in dds_file,
 * which checks the surfaces against the described size before it writes the header. The format
 * table drives both that size and the header's pixel format.
 */
#include "tools/data_writer/texture_writer.h"

#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <filesystem>
#include <stdexcept>

#include <stb_image.h>

namespace korvalin::data_writer {

namespace {

// A row has either block_bytes or element_bytes, which selects the size formula in surface_bytes.
// It describes its pixels to the header in one of three ways, tried in this order by dds_file:
// four_cc, format_number, then bit_count with masks.
struct FormatInfo {
    const char* name;
    uint32_t block_bytes;   // 0: not block-compressed
    uint32_t element_bytes; // per pixel when not block-compressed
    const char* four_cc;    // "" for none
    uint32_t format_number; // a Direct3D format number in the four-character field, or 0
    uint32_t bit_count;
    uint32_t masks[4]; // red, green, blue, alpha
};

constexpr FormatInfo formats[] = {
    {"rgba8", 0, 4, "", 0, 32, {0xFF0000u, 0xFF00u, 0xFFu, 0xFF000000u}},
    {"dxt1", 8, 0, "DXT1", 0, 0, {}},
    {"dxt3", 16, 0, "DXT3", 0, 0, {}},
    {"dxt5", 16, 0, "DXT5", 0, 0, {}},
    {"ati1", 8, 0, "ATI1", 0, 0, {}},
    {"ati2", 16, 0, "ATI2", 0, 0, {}},
    {"r16f", 0, 2, "", 111, 0, {}},
    {"rgba16f", 0, 8, "", 113, 0, {}},
    {"rgba32f", 0, 16, "", 116, 0, {}},
    {"r16", 0, 2, "", 0, 16, {0xFFFFu, 0, 0, 0}},
    {"rg16", 0, 4, "", 0, 32, {0xFFFFu, 0xFFFFu, 0, 0}},
};

// Finds the row by exact, case-sensitive name; an unknown name throws, so callers can use the
// result unchecked.
const FormatInfo& format_info(const std::string& name) {
    for (const FormatInfo& format : formats)
        if (name == format.name)
            return format;
    throw std::invalid_argument("unknown texture format '" + name + "'");
}

// Stops at 1, so a long side can go on shrinking after a short one is done: 8 x 2 gives 4 x 1, 2 x
// 1, 1 x 1.
uint32_t half(uint32_t side) {
    return side > 1 ? side / 2 : 1;
}

// Counts halvings, rounded down, until 1 is reached: 5, 2, 1 makes 3 levels. It must round as half
// does, or the level count and the level sizes would disagree.
uint32_t full_chain(uint32_t largest) {
    uint32_t levels = 1;
    for (; largest > 1; largest /= 2)
        ++levels;
    return levels;
}

// Bytes of one slice of one level. Compressed sides are rounded up to whole 4 x 4 blocks: 5 x 5 in
// dxt1 is 2 x 2 blocks of 8 bytes, 32 in all, and a 1 x 1 level still takes a full block. The
// 64-bit casts keep large sizes from overflowing.
uint64_t surface_bytes(const FormatInfo& format, uint32_t w, uint32_t h) {
    if (format.block_bytes)
        return uint64_t((w + 3) / 4) * ((h + 3) / 4) * format.block_bytes;
    return uint64_t(w) * h * format.element_bytes;
}

uint32_t faces_of(const DdsImage& image) {
    return image.kind == 2 ? 6 : 1;
}

// One level of RGBA pixels, w x h x d.
struct Level {
    uint32_t w, h, d;
    std::vector<uint8_t> pixels;
};

// The next smaller level: each pixel the average of the 2 x 2 (x 2 for volumes) it covers, edges
// repeated for odd sides.
Level halved(const Level& level, bool volume) {
    Level next{half(level.w), half(level.h), volume ? half(level.d) : level.d, {}};
    next.pixels.resize(size_t(next.w) * next.h * next.d * 4);
    auto at = [&](uint32_t x, uint32_t y, uint32_t z, uint32_t c) {
        // Clamping repeats the last column, row or slice when a side is already 1.
        x = x < level.w ? x : level.w - 1;
        y = y < level.h ? y : level.h - 1;
        z = z < level.d ? z : level.d - 1;
        return uint32_t(level.pixels[((size_t(z) * level.h + y) * level.w + x) * 4 + c]);
    };
    // A cube face or 2D image averages 4 samples, a volume 8; outside volumes z is passed through
    // unchanged.
    uint32_t depth_steps = volume ? 2 : 1;
    for (uint32_t z = 0; z < next.d; ++z)
        for (uint32_t y = 0; y < next.h; ++y)
            for (uint32_t x = 0; x < next.w; ++x)
                for (uint32_t c = 0; c < 4; ++c) {
                    uint32_t sum = 0, count = 0;
                    for (uint32_t dz = 0; dz < depth_steps; ++dz)
                        for (uint32_t dy = 0; dy < 2; ++dy)
                            for (uint32_t dx = 0; dx < 2; ++dx, ++count) {
                                uint32_t sz = volume ? 2 * z + dz : z;
                                sum += at(2 * x + dx, 2 * y + dy, sz, c);
                            }
                    // Adding half the count rounds to nearest: a sum of 10 over 4 samples gives
                    // (10 + 2) / 4 = 3, where plain division would give 2.
                    next.pixels[((size_t(z) * next.h + y) * next.w + x) * 4 + c] =
                        uint8_t((sum + count / 2) / count);
                }
    return next;
}

// Appends pixels as the rgba8 format stores them: blue, green, red, alpha.
void put_bgra(std::string& out, const uint8_t* rgba, size_t count) {
    // The order matches the rgba8 masks: blue's mask is 0xFF, the lowest byte of the little-endian
    // pixel, and alpha's is the highest.
    for (size_t i = 0; i < count; ++i, rgba += 4) {
        out.push_back(char(rgba[2]));
        out.push_back(char(rgba[1]));
        out.push_back(char(rgba[0]));
        out.push_back(char(rgba[3]));
    }
}

std::filesystem::path resolve(const std::string& path, const std::string& base) {
    std::filesystem::path file(path);
    return file.is_absolute() ? file : std::filesystem::path(base) / file;
}

} // namespace

// Adds up every level of every face, halving the sides as halved does. For rgba8 at 4 x 4 with 3
// levels this is 64 + 16 + 4 = 84 bytes; a cube takes six times that. A volume of 4 x 4 x 4 also
// halves its slices: 64 * 4 + 16 * 2 + 4 = 292. Depth counts for volumes alone.
uint64_t dds_surfaces_bytes(const DdsImage& image) {
    const FormatInfo& format = format_info(image.format);
    uint64_t total = 0;
    for (uint32_t face = 0; face < faces_of(image); ++face) {
        uint32_t w = image.width, h = image.height, d = image.kind == 1 ? image.depth : 1;
        for (uint32_t level = 0; level < image.mips; ++level) {
            total += surface_bytes(format, w, h) * d;
            w = half(w);
            h = half(h);
            d = half(d);
        }
    }
    return total;
}

std::string dds_file(const DdsImage& image) {
    const FormatInfo& format = format_info(image.format);
    uint64_t expected = dds_surfaces_bytes(image);
    // The header describes the surfaces without their total size, so a wrong length has to be
    // refused here, before a reader would run past the end or see shifted levels.
    if (image.surfaces.size() != expected)
        throw std::invalid_argument("the surfaces hold " + std::to_string(image.surfaces.size()) +
                                    " bytes where the image needs " + std::to_string(expected));
    // The magic is not part of this array, so 31 words make the 124 bytes that the first word
    // states. Words not set below stay 0.
    uint32_t header[31] = {};
    header[0] = 124;
    // The fixed bits are joined by the level-count flag when there is more than one level and by
    // the depth flag for volumes.
    header[1] = 0x1007u | (image.mips > 1 ? 0x20000u : 0) | (image.kind == 1 ? 0x800000u : 0);
    header[2] = image.height;
    header[3] = image.width;
    header[5] = image.kind == 1 ? image.depth : 0;
    header[6] = image.mips;
    header[18] = 32; // the pixel format's own size
    if (format.four_cc[0]) {
        header[19] = 0x4u;
        // The first letter goes into the lowest byte, so the little-endian word reads in order in
        // the file: "DXT1" becomes 0x31545844.
        header[20] =
            uint32_t(uint8_t(format.four_cc[0])) | uint32_t(uint8_t(format.four_cc[1])) << 8 |
            uint32_t(uint8_t(format.four_cc[2])) << 16 | uint32_t(uint8_t(format.four_cc[3])) << 24;
    } else if (format.format_number) {
        // A numeric format uses the same field and the same flag as a four-character code.
        header[19] = 0x4u;
        header[20] = format.format_number;
    } else {
        // Uncompressed pixels are described by masks. The alpha flag follows the alpha mask, so
        // rgba8 gets 0x41 and r16 gets 0x40.
        header[19] = 0x40u | (format.masks[3] ? 0x1u : 0);
        header[21] = format.bit_count;
        for (int i = 0; i < 4; ++i)
            header[22 + i] = format.masks[i];
    }
    // The extra bits tell a reader that the file holds more than one plain surface: further
    // levels, cube faces or slices.
    header[26] = 0x1000u | (image.mips > 1 ? 0x400008u : 0) | (image.kind != 0 ? 0x8u : 0);
    // 0xFC00 sets six bits, one for each cube face; cubes are always written with all six.
    header[27] = image.kind == 2 ? 0x200u | 0xFC00u : image.kind == 1 ? 0x200000u : 0;
    std::string out = "DDS ";
    for (uint32_t word : header)
        put(out, word);
    return out + image.surfaces;
}

// Checks the images, fixes size and level count, then fills surfaces in the order dds_file
// expects. The result's format stays the default rgba8.
DdsImage rgba_dds_image(const std::vector<RgbaImage>& images, uint32_t kind, uint32_t mips) {
    if (images.empty())
        throw std::invalid_argument("a texture needs an image");
    if (kind == 0 && images.size() != 1)
        throw std::invalid_argument("a 2d texture takes one image");
    if (kind == 2 && images.size() != 6)
        throw std::invalid_argument("a cube texture takes six images, not " +
                                    std::to_string(images.size()));
    // Equal sizes are required because the header holds one size, and because a volume's slices
    // are joined into one pixel array that halved indexes by that size.
    for (const RgbaImage& image : images) {
        if (image.width != images[0].width || image.height != images[0].height)
            throw std::invalid_argument("the images of a texture differ in size");
        if (image.pixels.size() != size_t(image.width) * image.height * 4 || image.width == 0 ||
            image.height == 0)
            throw std::invalid_argument("an image's pixels do not match its size");
    }
    DdsImage dds;
    dds.kind = kind;
    dds.width = images[0].width;
    dds.height = images[0].height;
    dds.depth = kind == 1 ? uint32_t(images.size()) : 1;
    // For a volume the slice count can be the longest side: 2 x 2 with 8 slices allows 4 levels.
    uint32_t largest = std::max({dds.width, dds.height, dds.depth});
    dds.mips = mips ? mips : full_chain(largest);
    if (dds.mips > full_chain(largest))
        throw std::invalid_argument(std::to_string(dds.mips) +
                                    " levels are more than the size allows");

    // Writes a level, then replaces its own copy with the next smaller one. Called once per cube
    // face this gives face by face, each from the largest level; called once for a whole volume it
    // gives level by level with all slices together.
    auto put_chain = [&](Level level) {
        for (uint32_t i = 0; i < dds.mips; ++i) {
            put_bgra(dds.surfaces, level.pixels.data(), level.pixels.size() / 4);
            // The last level needs no successor, so the halving is skipped there.
            if (i + 1 < dds.mips)
                level = halved(level, kind == 1);
        }
    };
    if (kind == 1) {
        // Slices are joined before halving, since smaller volume levels average across
        // neighbouring slices too.
        Level level{dds.width, dds.height, dds.depth, {}};
        for (const RgbaImage& image : images)
            level.pixels.insert(level.pixels.end(), image.pixels.begin(), image.pixels.end());
        put_chain(level);
    } else {
        for (const RgbaImage& image : images)
            put_chain(Level{dds.width, dds.height, 1, image.pixels});
    }
    return dds;
}

RgbaImage decode_png(const std::string& png, const std::string& what) {
    int w = 0, h = 0, channels = 0;
    // The final 4 asks for four channels whatever the file has, so the pixel count below is always
    // w * h * 4; channels gets the file's own number and is not used.
    stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                                            int(png.size()), &w, &h, &channels, 4);
    if (!pixels)
        throw std::invalid_argument("'" + what + "' is not an image: " + stbi_failure_reason());
    // The pixels are copied because the decoder owns its buffer, which is freed right after.
    RgbaImage image{uint32_t(w), uint32_t(h),
                    std::vector<uint8_t>(pixels, pixels + size_t(w) * h * 4)};
    stbi_image_free(pixels);
    return image;
}

// An empty category is written as 0 without hashing. The order applies to this word alone; dds is
// passed on byte for byte.
std::string texture_resource(const std::string& dds, const std::string& category, ByteOrder order) {
    std::string out = dds;
    put(out, category.empty() ? 0u : id32_of(category), order);
    return out;
}

std::string write_texture(const std::string& text, const std::string& base_directory,
                          ByteOrder order) {
    // Statements fill these variables in any order; combinations are judged after the last line,
    // when all are known.
    DdsImage image;
    std::vector<RgbaImage> pngs;
    std::string category, dds, mips;
    bool sized = false, has_surfaces = false;
    for_each_statement(text, [&](Statement& statement, int) {
        const std::string& keyword = statement.keyword;
        // Refuses further words after the first, for statements that take a single value.
        auto one_word = [&]() -> const std::string& {
            if (statement.all.size() != 0)
                throw std::invalid_argument(keyword + " takes one word");
            return statement.name;
        };
        if (keyword == "kind") {
            const std::string& kind = one_word();
            if (kind == "2d")
                image.kind = 0;
            else if (kind == "volume")
                image.kind = 1;
            else if (kind == "cube")
                image.kind = 2;
            else
                throw std::invalid_argument("unknown texture kind '" + kind + "'");
        } else if (keyword == "format") {
            // Looking the name up here refuses an unknown format at its own statement.
            image.format = format_info(one_word()).name;
        } else if (keyword == "png") {
            std::string path = resolve(one_word(), base_directory).string();
            pngs.push_back(decode_png(read_file(path), path));
        } else if (keyword == "size") {
            // The first word was split off as the name, so it is put back in front to count two or
            // three sizes.
            std::vector<std::string> words{statement.name};
            words.insert(words.end(), statement.all.begin(), statement.all.end());
            if (words.size() != 2 && words.size() != 3)
                throw std::invalid_argument("size takes a width, a height and a depth");
            // A zero passes this limit and is refused after all statements are read.
            image.width = uint32_t(whole(words[0], 16384));
            image.height = uint32_t(whole(words[1], 16384));
            image.depth = words.size() == 3 ? uint32_t(whole(words[2], 2048)) : 1;
            sized = true;
        } else if (keyword == "surfaces") {
            if (statement.name == "hex") {
                std::string digits;
                for (const std::string& word : statement.all)
                    digits += word;
                image.surfaces = from_hex(digits);
            } else if (statement.name == "file" && statement.all.size() == 1) {
                image.surfaces = read_file(resolve(statement.all[0], base_directory).string());
            } else {
                throw std::invalid_argument("surfaces takes hex DIGITS or file PATH");
            }
            has_surfaces = true;
        } else if (keyword == "mips") {
            mips = one_word();
        } else if (keyword == "category") {
            category = one_word();
        } else if (keyword == "dds") {
            dds = read_file(resolve(one_word(), base_directory).string());
        } else {
            throw std::invalid_argument("unknown statement '" + keyword + "'");
        }
    });

    if (!dds.empty()) {
        if (!pngs.empty() || has_surfaces)
            throw std::invalid_argument("a dds file takes no images or surfaces");
        return texture_resource(dds, category, order);
    }
    // 0 means no number was given; rgba_dds_image takes it as the whole chain, which is why PNG
    // images default to all levels.
    uint32_t levels = mips.empty() || mips == "all" ? 0 : uint32_t(whole(mips, 16));
    if (!pngs.empty()) {
        if (has_surfaces || sized)
            throw std::invalid_argument("png images take no size or surfaces");
        if (image.format != "rgba8")
            throw std::invalid_argument("png images make rgba8 textures only");
        return texture_resource(dds_file(rgba_dds_image(pngs, image.kind, levels)), category,
                                order);
    }
    if (!has_surfaces || !sized)
        throw std::invalid_argument("a texture needs png images, or a size and surfaces");
    // A depth given for a 2D or cube image must not raise the number of levels allowed.
    uint32_t largest = std::max({image.width, image.height, image.kind == 1 ? image.depth : 1u});
    // With surfaces, an absent mips means 1 and "all" the full chain: 16 x 4 gives 5 levels.
    image.mips = levels ? levels : mips == "all" ? full_chain(largest) : 1;
    if (image.mips > full_chain(largest))
        throw std::invalid_argument(std::to_string(image.mips) +
                                    " levels are more than the size allows");
    if (image.width == 0 || image.height == 0 || image.depth == 0)
        throw std::invalid_argument("a texture's sides are at least 1");
    return texture_resource(dds_file(image), category, order);
}

} // namespace korvalin::data_writer
