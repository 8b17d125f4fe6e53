/*
 * Stands in for the graphics driver below the d3d11 front end: it keeps resources as plain bytes,
 * carries out clears, copies and updates on them, and writes a line of text for the calls it gets.
 * The instance makes devices, and a device makes resources and swap chains and executes command
 * streams. Executing does three things with a record: applies it to memory, adds its text to the
 * stream's one line, and passes it to the bound state, which describes draws and dispatches.
 * Results, device removal and occlusion are settings on the owner, read under its lock.
 */
#include "tests/support/doubles/recording_d3d11.h"

#include "platform/d3d11/command_stream.h"
#include "platform/d3d11/formats.h"
#include "platform/d3d11/pipeline_objects.h"
#include "platform/d3d11/resources.h"
#include "platform/d3d11/shader_blob.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace korvalin::test {

using namespace d3d11;

namespace {

// Lower case and without a prefix, so callers write the 0x themselves where they want it: 255
// gives "ff".
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// The storage behind textures, volumes and buffers alike. All three are described by a
// Texture2DDesc, so the clears, copies and maps below need just one layout to work on.
class Memory final : public BackendResource {
public:
    // A volume (depth above 1) keeps each level's slices one after another.
    Memory(const Texture2DDesc& description, const SubresourceData* initial, uint32_t depth = 1)
        : desc(description) {
        // Subresources run through the mips of one array slice before the next slice. With 3 mips,
        // i = 7 is mip 1 of slice 2, the same index the clears find as 1 + 2 * 3.
        for (uint32_t i = 0; i < desc.MipLevels * desc.ArraySize; ++i) {
            uint32_t mip = i % desc.MipLevels;
            // Small levels stop at one texel: a height of 4 at mip 3 would shift to 0, and the
            // level would have no rows.
            uint32_t width = std::max(1u, desc.Width >> mip);
            uint32_t height = std::max(1u, desc.Height >> mip);
            uint32_t slices = std::max(1u, depth >> mip);
            Subresource& sub = subresources.emplace_back();
            sub.row_pitch = row_bytes(desc.Format, width);
            sub.rows = row_count(desc.Format, height) * slices;
            // Extra samples add bytes but change neither the pitch nor the row count. The clears
            // walk the bytes to their end, so they reach the samples as well.
            sub.bytes.assign(size_t(sub.row_pitch) * sub.rows * desc.SampleDesc.Count, 0);
            // Without initial data the zeros from assign stay, so a fresh resource reads the same
            // in each run.
            if (!initial)
                continue;
            // The source has its own row and slice pitches, while the storage is packed, so rows
            // are copied one at a time. With 4 rows to a slice, row 5 is row 1 of slice 1 and is
            // read from SysMemSlicePitch + SysMemPitch.
            uint32_t slice_rows = sub.rows / slices;
            for (uint32_t r = 0; r < sub.rows; ++r)
                std::memcpy(&sub.bytes[size_t(r) * sub.row_pitch],
                            static_cast<const uint8_t*>(initial[i].pSysMem) +
                                size_t(r / slice_rows) * initial[i].SysMemSlicePitch +
                                size_t(r % slice_rows) * initial[i].SysMemPitch,
                            sub.row_pitch);
        }
    }

    struct Subresource {
        // Bytes from one row to the next, with no padding. For a block-compressed format a row is
        // a row of blocks.
        uint32_t row_pitch = 0;
        uint32_t rows = 0;
        std::vector<uint8_t> bytes;
    };
    Texture2DDesc desc;
    // Indexed by mip + slice * MipLevels. A buffer has just entry 0, and a volume has one entry
    // for each mip.
    std::vector<Subresource> subresources;
    // A dynamic buffer's memory handed out by discards; copied into subresource 0 when its
    // record is carried out, and free again then.
    struct Version {
        std::vector<uint8_t> bytes;
        // True from the discard that hands the version out until its use_dynamic_version record is
        // executed. In between, another discard must not take it, or the bytes waiting for the
        // record would be overwritten.
        bool pending = false;
    };
    // Held by pointer because map_dynamic gives out the address of a Version, which must stay put
    // when a later discard makes this vector grow.
    std::vector<std::unique_ptr<Version>> versions;
};

// The cast holds for resources made by the Device below, whose three create calls for resources
// all hand out a Memory.
Memory& memory_of(d3d11::Resource* resource) {
    return *static_cast<Memory*>(resource->backend());
}

// The bytes of one texel of a colour in a view's format, for the formats tests clear.
std::vector<uint8_t> texel(Format format, const float color[4]) {
    // The format is the view's, not the resource's, so the same memory can be cleared as sRGB
    // through one view and as linear through another.
    const FormatInfo* info = format_info(format);
    uint32_t bytes = info->bits_per_pixel / 8;
    std::vector<uint8_t> out(bytes, 0);
    // Clamps first, then rounds to the nearest step: 0.5 * 255 = 127.5 becomes 128, and 1.5
    // becomes 255 instead of wrapping round in a byte.
    auto unorm8 = [](float value) {
        return uint8_t(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
    };
    // The standard sRGB curve, linear near black and a power above that. A linear 0.5 encodes to
    // about 0.735, which is stored as 188, where unorm8 alone would store 128.
    auto srgb8 = [&](float value) {
        value = std::clamp(value, 0.0f, 1.0f);
        float encoded =
            value <= 0.0031308f ? value * 12.92f : 1.055f * std::pow(value, 1.0f / 2.4f) - 0.055f;
        return unorm8(encoded);
    };
    switch (format) {
    case Format::r8g8b8a8_unorm:
    case Format::r8g8b8a8_unorm_srgb:
    case Format::b8g8r8a8_unorm:
    case Format::b8g8r8a8_unorm_srgb: {
        bool srgb = info->flags & format_flag::srgb;
        bool bgr = format == Format::b8g8r8a8_unorm || format == Format::b8g8r8a8_unorm_srgb;
        for (int c = 0; c < 4; ++c) {
            // For the bgr formats red goes to byte 2 and blue to byte 0, while green and alpha
            // keep their places. Alpha is also left out of the sRGB encoding, being linear in
            // these formats.
            int at = bgr && c < 3 ? 2 - c : c;
            out[at] = srgb && c < 3 ? srgb8(color[c]) : unorm8(color[c]);
        }
        break;
    }
    case Format::r32g32b32a32_float:
        std::memcpy(out.data(), color, 16);
        break;
    case Format::r32_float:
        std::memcpy(out.data(), color, 4);
        break;
    default:
        std::memset(out.data(), 0xCD, out.size()); // a format the double does not model
        break;
    }
    return out;
}

// Writes depth and stencil into every texel of the view's subresources, keeping what the flags
// leave alone. Traced as " clear_depth(flags,depth,stencil)".
std::string clear_depth(const ClearDepthStencilViewRecord& clear) {
    const DepthStencilViewDesc& view = clear.view->desc();
    Memory& target = memory_of(&clear.view->resource());
    bool depth = clear.flags & clear::depth;
    bool stencil = clear.flags & clear::stencil;
    // Array slices of one mip lie MipLevels entries apart, so the view's mip is fixed and the
    // slice steps through the list.
    for (uint32_t slice = view.FirstArraySlice; slice < view.FirstArraySlice + view.ArraySize;
         ++slice) {
        auto& bytes = target.subresources[view.MipSlice + slice * target.desc.MipLevels].bytes;
        switch (view.Format) {
        case Format::d32_float:
            // The depth flag is part of the loop condition, so a clear of stencil alone passes
            // over a format that has no stencil without changing it.
            for (size_t at = 0; depth && at + 4 <= bytes.size(); at += 4)
                std::memcpy(&bytes[at], &clear.depth, 4);
            break;
        case Format::d16_unorm: {
            // Rounded to the nearest of 65535 steps: a depth of 0.5 gives 32767.5, which is stored
            // as 32768.
            auto value = uint16_t(std::lround(clear.depth * 65535.0f));
            for (size_t at = 0; depth && at + 2 <= bytes.size(); at += 2)
                std::memcpy(&bytes[at], &value, 2);
            break;
        }
        case Format::d24_unorm_s8_uint:
            // Depth is in the low 24 bits and stencil in the top 8, so each texel is read, changed
            // in part and written back. Clearing both to depth 1 and stencil 1 gives 0x01FFFFFF;
            // clearing stencil alone keeps the low 24 bits.
            for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
                uint32_t texel;
                std::memcpy(&texel, &bytes[at], 4);
                if (depth)
                    texel =
                        (texel & 0xFF000000u) | uint32_t(std::lround(clear.depth * 16777215.0f));
                if (stencil)
                    texel = (texel & 0x00FFFFFFu) | uint32_t(clear.stencil) << 24;
                std::memcpy(&bytes[at], &texel, 4);
            }
            break;
        // Views in other formats change no memory, but the clear is still traced below.
        default:
            break;
        }
    }
    char text[64];
    std::snprintf(text, sizeof text, " clear_depth(%u,%g,%u)", clear.flags, clear.depth,
                  clear.stencil);
    return text;
}

// Textures get the values in the view's format; other resources are only traced, as
// " clear_uav(r,g,b,a)".
std::string clear_unordered(const ClearUnorderedAccessViewFloatRecord& clear) {
    const UnorderedAccessViewDesc& view = clear.view->desc();
    d3d11::Resource& resource = clear.view->resource();
    // The view's mip and slice fields are used for 2D textures alone; a buffer or volume keeps its
    // bytes.
    if (resource.get_type() == ResourceDimension::texture_2d) {
        Memory& target = memory_of(&resource);
        std::vector<uint8_t> value = texel(view.Format, clear.values);
        for (uint32_t slice = view.FirstArraySlice; slice < view.FirstArraySlice + view.ArraySize;
             ++slice) {
            auto& bytes = target.subresources[view.MipSlice + slice * target.desc.MipLevels].bytes;
            for (size_t at = 0; at + value.size() <= bytes.size(); at += value.size())
                std::memcpy(&bytes[at], value.data(), value.size());
        }
    }
    char text[96];
    std::snprintf(text, sizeof text, " clear_uav(%g,%g,%g,%g)", clear.values[0], clear.values[1],
                  clear.values[2], clear.values[3]);
    return text;
}

// Indexed by the numeric value of the shader stage, so the order must match the stage enumeration.
// BoundState's arrays by stage use the same order.
const char* const stage_names[] = {"vertex", "hull", "domain", "geometry", "pixel", "compute"};

// "[x,-,x]": which of the objects are bound (x) and which slots are unbound (-).
template <class T> std::string slots(T* const* objects, uint32_t count) {
    std::string text = "[";
    for (uint32_t i = 0; i < count; ++i)
        text += std::string(i ? "," : "") + (objects[i] ? "x" : "-");
    return text + "]";
}

// The %g form keeps traces short, as 1280 instead of to_string's 1280.000000. It gives six
// significant digits, so values that differ beyond those read the same.
std::string number(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The binding calls, traced as " om_targets rtv=[x,-] dsv=x uav=0[]", " viewports [x,y,w,h]",
// " shader pixel main", " srv pixel 0 [x,-]" and so on.
std::string binding(const CommandRecord* record) {
    // Each case reads the payload type that belongs to its command, as the stream stores records
    // untyped. Every text starts with a space so that execute can append it straight to its line,
    // and a command without a case gives an empty string.
    switch (record->command) {
    case Command::set_render_targets: {
        const auto& set = CommandStream::payload<SetRenderTargetsRecord>(record);
        // The views and the unordered access views are listed up to their own counts, so a count
        // of 0 shows as [].
        return " om_targets rtv=" + slots(set.views, set.count) +
               " dsv=" + (set.depth ? "x" : "-") + " uav=" + std::to_string(set.uav_start) +
               slots(set.uavs, set.uav_count);
    }
    case Command::set_blend_state: {
        const auto& set = CommandStream::payload<SetBlendStateRecord>(record);
        return std::string(" om_blend ") + (set.state ? "x" : "-") + " mask=0x" +
               hex(set.sample_mask);
    }
    case Command::set_depth_stencil_state: {
        const auto& set = CommandStream::payload<SetDepthStencilStateRecord>(record);
        return std::string(" om_depth ") + (set.state ? "x" : "-") +
               " ref=" + std::to_string(set.stencil_ref);
    }
    case Command::set_rasterizer_state:
        return std::string(" rs_state ") +
               (CommandStream::payload<SetRasterizerStateRecord>(record).state ? "x" : "-");
    case Command::set_viewports: {
        const auto& set = CommandStream::payload<SetViewportsRecord>(record);
        std::string text = " viewports [";
        for (uint32_t i = 0; i < set.count; ++i) {
            const Viewport& v = set.viewports[i];
            text += (i ? ";" : "") + number(v.TopLeftX) + "," + number(v.TopLeftY) + "," +
                    number(v.Width) + "," + number(v.Height);
        }
        return text + "]";
    }
    case Command::set_scissor_rects: {
        const auto& set = CommandStream::payload<SetScissorRectsRecord>(record);
        std::string text = " scissors [";
        for (uint32_t i = 0; i < set.count; ++i) {
            const Rect& r = set.rects[i];
            text += (i ? ";" : "") + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
                    std::to_string(r.right) + "," + std::to_string(r.bottom);
        }
        return text + "]";
    }
    case Command::set_stream_output_targets: {
        const auto& set = CommandStream::payload<SetStreamOutputTargetsRecord>(record);
        return " so_targets " + slots(set.buffers, set.count);
    }
    case Command::set_shader: {
        const auto& set = CommandStream::payload<SetShaderRecord>(record);
        // A bound shader is named by its blob's entry, so two shaders with the same entry read
        // alike here.
        return std::string(" shader ") + stage_names[uint32_t(set.stage)] + " " +
               (set.shader ? set.shader->blob().entry : "-");
    }
    case Command::set_constant_buffers:
    case Command::set_shader_resources:
    case Command::set_samplers: {
        // Three commands share this record and differ in what the trailing array points to. Only
        // null or not null matters for the trace, so the objects are read as plain Unknown
        // pointers.
        const auto& set = CommandStream::payload<SetStageSlotsRecord>(record);
        const char* kind = record->command == Command::set_constant_buffers   ? " cb "
                           : record->command == Command::set_shader_resources ? " srv "
                                                                              : " samplers ";
        auto* objects =
            reinterpret_cast<Unknown* const*>(CommandStream::extra<SetStageSlotsRecord>(record));
        return kind + std::string(stage_names[uint32_t(set.stage)]) + " " +
               std::to_string(set.start) + " " + slots(objects, set.count);
    }
    case Command::set_compute_unordered_access_views: {
        const auto& set = CommandStream::payload<SetComputeUnorderedAccessViewsRecord>(record);
        return " cs_uav " + std::to_string(set.start) + " " + slots(set.views, set.count);
    }
    case Command::set_vertex_buffers: {
        const auto& set = CommandStream::payload<SetVertexBuffersRecord>(record);
        std::string text = " ia_vb " + std::to_string(set.start) + " [";
        // A bound buffer shows its stride and offset, so strides 16 and 8 at offset 0 give
        // [x/16@0,x/8@0]. An unbound slot is a dash, and its stride and offset are left out.
        for (uint32_t i = 0; i < set.count; ++i)
            text += std::string(i ? "," : "") + (set.buffers[i]
                                                     ? "x/" + std::to_string(set.strides[i]) + "@" +
                                                           std::to_string(set.offsets[i])
                                                     : "-");
        return text + "]";
    }
    case Command::set_index_buffer: {
        const auto& set = CommandStream::payload<SetIndexBufferRecord>(record);
        // An unbound index buffer is a lone dash, with its format and offset left out.
        if (!set.buffer)
            return " ia_ib -";
        return " ia_ib x/" + std::to_string(uint32_t(set.format)) + "@" +
               std::to_string(set.offset);
    }
    case Command::set_input_layout:
        return std::string(" ia_layout ") +
               (CommandStream::payload<SetInputLayoutRecord>(record).layout ? "x" : "-");
    case Command::set_primitive_topology:
        return " ia_topology " +
               std::to_string(CommandStream::payload<SetPrimitiveTopologyRecord>(record).topology);
    case Command::draw: {
        const auto& draw = CommandStream::payload<DrawRecord>(record);
        std::string text = draw.indexed ? " draw_indexed " : " draw ";
        text += std::to_string(draw.count);
        // A single instance is not written. Three vertices from 0 give " draw 3 start=0", and four
        // instances of them give " draw 3x4 start=0"; the base vertex appears for indexed draws.
        if (draw.instance_count != 1)
            text += "x" + std::to_string(draw.instance_count);
        text += " start=" + std::to_string(draw.start);
        if (draw.indexed)
            text += " base=" + std::to_string(draw.base_vertex);
        return text;
    }
    case Command::dispatch: {
        const auto& dispatch = CommandStream::payload<DispatchRecord>(record);
        return " dispatch " + std::to_string(dispatch.groups[0]) + "," +
               std::to_string(dispatch.groups[1]) + "," + std::to_string(dispatch.groups[2]);
    }
    case Command::generate_mips:
        return " generate_mips";
    default:
        return {};
    }
}

// Carries no data, because traces and draw descriptions take a shader's stage and entry from its
// ShaderBlob.
class RecordedShader final : public BackendShader {};

class Device;

// Shows nothing and keeps no buffers. Presents and changes of size or mode become trace lines, and
// the test decides through the owner whether the window counts as hidden.
class SwapChain final : public BackendSwapChain {
public:
    explicit SwapChain(RecordingD3D11& owner) : owner_(owner) {}

    bool occluded() override {
        std::lock_guard guard(owner_.lock());
        return owner_.occluded;
    }
    HResult present(BackendResource*, uint32_t sync_interval) override {
        // Read before recording, since occluded and record each take a lock for themselves. A
        // hidden present is still traced, and differs only in the status it returns.
        bool hidden = occluded();
        owner_.record("present sync=" + std::to_string(sync_interval));
        return hidden ? dxgi_status_occluded : s_ok;
    }
    HResult resize_buffers(uint32_t count, uint32_t width, uint32_t height, Format format,
                           uint32_t flags) override {
        // The new size is only traced; no memory is resized here.
        owner_.record("resize_buffers " + std::to_string(count) + " " + std::to_string(width) +
                      "x" + std::to_string(height) + " format=" + std::to_string(uint32_t(format)) +
                      " flags=0x" + hex(flags));
        return s_ok;
    }
    HResult resize_target(const ModeDesc& mode) override {
        owner_.record("resize_target " + std::to_string(mode.Width) + "x" +
                      std::to_string(mode.Height));
        return s_ok;
    }
    HResult set_fullscreen_state(bool fullscreen, int32_t output) override {
        owner_.record("set_fullscreen_state " + std::to_string(fullscreen) +
                      " output=" + std::to_string(output));
        return s_ok;
    }

private:
    RecordingD3D11& owner_;
};

// What the device has bound, followed through the executed records, so that each draw can be
// described by what it sees: targets and viewports, shaders, states, and the bytes it reads from
// vertex, index and constant buffers (by content, so that the same frame made through other
// buffers reads the same).
class BoundState {
public:
    // Follows one record; for a draw or dispatch, appends its description to out.
    void follow(const CommandRecord* record, std::vector<std::string>& out) {
        switch (record->command) {
        // Back to nothing bound by assigning a fresh object, so any member added later is reset
        // too, provided it has an initial value.
        case Command::clear_state:
            *this = BoundState{};
            break;
        case Command::set_render_targets: {
            const auto& set = CommandStream::payload<SetRenderTargetsRecord>(record);
            // The record gives the whole set of targets, so the old ones go first. Binding one
            // target after three leaves one, and a later draw shows a single t followed by dashes.
            std::fill(std::begin(targets_), std::end(targets_), nullptr);
            std::copy(set.views, set.views + set.count, targets_);
            depth_ = set.depth;
            break;
        }
        case Command::set_viewports: {
            // The viewports are copied out, because the record's memory belongs to the stream
            // while this state lasts beyond it.
            const auto& set = CommandStream::payload<SetViewportsRecord>(record);
            viewports_.assign(set.viewports, set.viewports + set.count);
            break;
        }
        case Command::set_blend_state:
            blend_ = CommandStream::payload<SetBlendStateRecord>(record).state;
            break;
        case Command::set_depth_stencil_state:
            depth_state_ = CommandStream::payload<SetDepthStencilStateRecord>(record).state;
            break;
        case Command::set_rasterizer_state:
            rasterizer_ = CommandStream::payload<SetRasterizerStateRecord>(record).state;
            break;
        case Command::set_shader: {
            const auto& set = CommandStream::payload<SetShaderRecord>(record);
            // A null shader unbinds the stage, and describe_stages then leaves the stage out.
            shaders_[uint32_t(set.stage)] = set.shader;
            break;
        }
        case Command::set_constant_buffers: {
            const auto& set = CommandStream::payload<SetStageSlotsRecord>(record);
            // The array that binding reads as Unknown pointers holds buffers for this command, and
            // views for set_shader_resources below.
            auto* buffers =
                reinterpret_cast<Buffer* const*>(CommandStream::extra<SetStageSlotsRecord>(record));
            // Changes just the slots from start on, so earlier bindings elsewhere stay. Slots past
            // the 14 this class keeps for a stage are ignored.
            for (uint32_t i = 0; i < set.count && set.start + i < 14; ++i)
                constants_[uint32_t(set.stage)][set.start + i] = buffers[i];
            break;
        }
        case Command::set_shader_resources: {
            const auto& set = CommandStream::payload<SetStageSlotsRecord>(record);
            auto* views = reinterpret_cast<ShaderResourceView* const*>(
                CommandStream::extra<SetStageSlotsRecord>(record));
            // As with constant buffers, slots outside the range stay bound, and those past the 128
            // kept are ignored.
            for (uint32_t i = 0; i < set.count && set.start + i < 128; ++i)
                views_[uint32_t(set.stage)][set.start + i] = views[i];
            break;
        }
        case Command::set_vertex_buffers: {
            const auto& set = CommandStream::payload<SetVertexBuffersRecord>(record);
            // Slots the record does not name keep their streams. start + count must stay within
            // max_vertex_buffers.
            for (uint32_t i = 0; i < set.count; ++i)
                vertex_[set.start + i] = {set.buffers[i], set.strides[i], set.offsets[i]};
            break;
        }
        case Command::set_index_buffer: {
            const auto& set = CommandStream::payload<SetIndexBufferRecord>(record);
            // The stride is the size of one index, 2 bytes for r16_uint and 4 otherwise, which
            // describe uses to turn the draw's start and count into bytes.
            index_ = {set.buffer, set.format == Format::r16_uint ? 2u : 4u, set.offset};
            break;
        }
        case Command::set_input_layout:
            layout_ = CommandStream::payload<SetInputLayoutRecord>(record).layout;
            break;
        case Command::set_primitive_topology:
            topology_ = CommandStream::payload<SetPrimitiveTopologyRecord>(record).topology;
            break;
        case Command::draw:
            // Described on the spot, so the text holds what is bound and what the buffers contain
            // at this draw; later records in the stream do not alter it.
            out.push_back(describe(CommandStream::payload<DrawRecord>(record)));
            break;
        case Command::dispatch:
            out.push_back("dispatch " + describe_stages());
            break;
        default:
            break;
        }
    }

private:
    struct Stream {
        Buffer* buffer = nullptr;
        uint32_t stride = 0;
        uint32_t offset = 0;
    };

    // Turns a range of a buffer's bytes into a short hash in hex, or a dash for no buffer. The
    // range stops at the buffer's end, so a draw that asks for more hashes the bytes there are.
    // The upper half is folded into the lower, so all 64 bits bear on the 32 that are printed.
    static std::string bytes_of(Buffer* buffer, uint64_t from, uint64_t size) {
        if (!buffer)
            return "-";
        const auto& bytes = memory_of(buffer).subresources[0].bytes;
        uint64_t hash = 1469598103934665603ull;
        for (uint64_t i = from; i < from + size && i < bytes.size(); ++i)
            hash = (hash ^ bytes[i]) * 1099511628211ull;
        return hex(uint32_t(hash ^ (hash >> 32)));
    }
    std::string describe_stages() const {
        std::string text;
        // A stage with no shader is skipped together with whatever is bound to it, so leftover
        // bindings of an unused stage do not make two draws read differently.
        for (uint32_t stage = 0; stage < 6; ++stage) {
            if (!shaders_[stage])
                continue;
            text += std::string(stage_names[stage]) + "=" + shaders_[stage]->blob().entry + "(";
            // Constant buffers are hashed over their whole ByteWidth, in slot order. Unbound slots
            // leave no mark.
            for (Buffer* buffer : constants_[stage])
                if (buffer)
                    text += bytes_of(buffer, 0, buffer->buffer_desc().ByteWidth) + ",";
            // A buffer view by the bytes it reads; a texture view as one.
            for (ShaderResourceView* view : views_[stage])
                if (view && view->resource().get_type() == ResourceDimension::buffer)
                    text +=
                        "srv:" +
                        bytes_of(static_cast<Buffer*>(&view->resource()), 0,
                                 static_cast<Buffer&>(view->resource()).buffer_desc().ByteWidth) +
                        ",";
                else if (view)
                    text += "srv,";
            text += ") ";
        }
        return text;
    }
    // Builds one line from the counts, then the targets, depth, viewports and states, then the
    // stages, and last the hashes of vertex and index bytes. States and the layout show only that
    // they are bound; shaders show their entry, and buffers show their content.
    std::string describe(const DrawRecord& draw) const {
        std::string text = draw.indexed ? "draw_indexed " : "draw ";
        text += std::to_string(draw.count) + "x" + std::to_string(draw.instance_count) + " ";
        // One letter for each possible target, bound or not, so a letter's position gives the
        // slot.
        for (RenderTargetView* target : targets_)
            text += target ? "t" : "-";
        text += depth_ ? " d " : " - ";
        for (const Viewport& v : viewports_)
            text += number(v.TopLeftX) + "," + number(v.TopLeftY) + "," + number(v.Width) + "," +
                    number(v.Height) + " ";
        text += std::string(blend_ ? "b" : "-") + (depth_state_ ? "d" : "-") +
                (rasterizer_ ? "r" : "-") + (layout_ ? "l" : "-") + " topology " +
                std::to_string(topology_) + " " + describe_stages();
        // The vertices and indices the draw reads.
        uint32_t first = draw.indexed ? 0 : draw.start;
        // For a draw without indices the range starts at its first vertex: start 3, count 6 and
        // stride 16 hash 96 bytes from 48 past the stream's offset. Unbound streams add nothing.
        for (const Stream& stream : vertex_)
            if (stream.buffer)
                text += "v" +
                        bytes_of(stream.buffer, stream.offset + uint64_t(first) * stream.stride,
                                 uint64_t(draw.count) * stream.stride) +
                        " ";
        // With 2-byte indices, start 6 and count 36, this hashes 72 bytes from 12 past the index
        // buffer's offset.
        if (draw.indexed)
            text +=
                "i" + bytes_of(index_.buffer, index_.offset + uint64_t(draw.start) * index_.stride,
                               uint64_t(draw.count) * index_.stride);
        return text;
    }

    RenderTargetView* targets_[max_render_targets] = {};
    DepthStencilView* depth_ = nullptr;
    std::vector<Viewport> viewports_;
    BlendState* blend_ = nullptr;
    DepthStencilState* depth_state_ = nullptr;
    RasterizerState* rasterizer_ = nullptr;
    // The first index here and in the two arrays below is the stage, in the order of stage_names;
    // the second is the slot. The pointers are borrowed, so a bound object must live until it is
    // replaced or the state is cleared.
    Shader* shaders_[6] = {};
    Buffer* constants_[6][14] = {};
    ShaderResourceView* views_[6][128] = {};
    Stream vertex_[max_vertex_buffers];
    Stream index_;
    InputLayout* layout_ = nullptr;
    uint32_t topology_ = 0;
};

// Makes the objects and carries out the streams. Calls that check removal trace themselves first,
// so a call refused by a removed device still appears in the list.
class Device final : public BackendDevice {
public:
    explicit Device(RecordingD3D11& owner) : owner_(owner) {}

    HResult create_texture_2d(const Texture2DDesc& desc, const SubresourceData* initial,
                              BackendResource** out) override {
        owner_.record(
            "create_texture_2d " + std::to_string(desc.Width) + "x" + std::to_string(desc.Height) +
            " format=" + std::to_string(uint32_t(desc.Format)) +
            " usage=" + std::to_string(uint32_t(desc.Usage)) + " bind=0x" + hex(desc.BindFlags));
        *out = new Memory(desc, initial);
        return s_ok;
    }

    HResult create_texture_3d(const Texture3DDesc& desc, const SubresourceData* initial,
                              BackendResource** out) override {
        owner_.record("create_texture_3d " + std::to_string(desc.Width) + "x" +
                      std::to_string(desc.Height) + "x" + std::to_string(desc.Depth) + " format=" +
                      std::to_string(uint32_t(desc.Format)) + " bind=0x" + hex(desc.BindFlags));
        // The volume borrows the 2D description for its levels, and the depth goes to Memory as a
        // separate argument. The description itself therefore says nothing of the depth; it shows
        // only in the number of rows.
        Texture2DDesc levels;
        levels.Width = desc.Width;
        levels.Height = desc.Height;
        levels.MipLevels = desc.MipLevels;
        levels.Format = desc.Format;
        *out = new Memory(levels, initial, desc.Depth);
        return s_ok;
    }

    // A buffer is one subresource of ByteWidth bytes, as the front end shows it to copies.
    HResult create_buffer(const BufferDesc& desc, const void* initial,
                          BackendResource** out) override {
        owner_.record("create_buffer " + std::to_string(desc.ByteWidth) +
                      " usage=" + std::to_string(uint32_t(desc.Usage)) + " bind=0x" +
                      hex(desc.BindFlags) + " cpu=0x" + hex(desc.CPUAccessFlags) + " misc=0x" +
                      hex(desc.MiscFlags) + " stride=" + std::to_string(desc.StructureByteStride));
        Texture2DDesc row;
        row.Width = desc.ByteWidth;
        row.Format = Format::r8_typeless;
        // One row makes up the whole buffer, so both pitches are its width. Without initial data,
        // Memory gets null instead of this and the buffer starts as zeros.
        SubresourceData data{initial, desc.ByteWidth, desc.ByteWidth};
        *out = new Memory(row, initial ? &data : nullptr);
        return s_ok;
    }

    HResult create_swap_chain(const SwapChainDesc& desc, BackendSwapChain** out) override {
        // The result is copied in a scope of its own, so the guard is gone before record takes its
        // lock. The attempt is traced before the result is looked at, so a refused swap chain
        // still leaves its line.
        HResult result;
        {
            std::lock_guard guard(owner_.lock());
            result = owner_.create_swap_chain_result;
        }
        owner_.record("create_swap_chain " + std::to_string(desc.BufferDesc.Width) + "x" +
                      std::to_string(desc.BufferDesc.Height) +
                      " refresh=" + std::to_string(desc.BufferDesc.RefreshRate.Numerator) + "/" +
                      std::to_string(desc.BufferDesc.RefreshRate.Denominator) +
                      " format=" + std::to_string(uint32_t(desc.BufferDesc.Format)) +
                      " samples=" + std::to_string(desc.SampleDesc.Count) + "/" +
                      std::to_string(desc.SampleDesc.Quality) + " usage=0x" +
                      hex(desc.BufferUsage) + " buffers=" + std::to_string(desc.BufferCount) +
                      " windowed=" + std::to_string(desc.Windowed) + " effect=" +
                      std::to_string(uint32_t(desc.SwapEffect)) + " flags=0x" + hex(desc.Flags));
        if (failed(result))
            return result;
        *out = new SwapChain(owner_);
        return s_ok;
    }

    // Pipeline objects: traced as "create_shader <stage> <entry>", "create_state <kind>" and
    // "create_input_layout POSITION0,TEXCOORD1".
    HResult create_shader(const ShaderBlob& blob, BackendShader** out) override {
        static const char* const stages[] = {"vertex",   "hull",  "domain",
                                             "geometry", "pixel", "compute"};
        // Works as in create_swap_chain: read the test's result under the lock, trace, then fail
        // or make the object.
        HResult result;
        {
            std::lock_guard guard(owner_.lock());
            result = owner_.create_shader_result;
        }
        owner_.record(std::string("create_shader ") + stages[uint32_t(blob.stage)] + " " +
                      blob.entry);
        if (failed(result))
            return result;
        *out = new RecordedShader;
        return s_ok;
    }
    // No object is made for states and layouts; the trace line and the test's result are all there
    // is. count matters for input layouts alone, where desc points to that many elements.
    HResult create_pipeline_object(PipelineObject kind, const void* desc, uint32_t count) override {
        // Indexed by the kind's numeric value, so the order must match PipelineObject. It has no
        // name for input_layout, which is why that kind is handled apart below.
        static const char* const kinds[] = {"rasterizer", "depth_stencil", "blend", "sampler"};
        HResult result;
        {
            std::lock_guard guard(owner_.lock());
            result = owner_.create_pipeline_object_result;
        }
        if (kind == PipelineObject::input_layout) {
            std::string line = "create_input_layout ";
            const auto* elements = static_cast<const InputElementDesc*>(desc);
            for (uint32_t i = 0; i < count; ++i)
                line += (i ? "," : "") + std::string(elements[i].SemanticName) +
                        std::to_string(elements[i].SemanticIndex);
            owner_.record(line);
        } else {
            owner_.record(std::string("create_state ") + kinds[uint32_t(kind)]);
        }
        return result;
    }

    // Walks the stream in order and applies each record to memory before the next, so a copy sees
    // the clear before it. The whole stream becomes one line: a colour clear and a draw of three
    // vertices give "execute clear draw 3 start=0". The fuller descriptions of draws and
    // dispatches are gathered beside it.
    void execute(const CommandStream& stream) override {
        // Runs before any record is applied and with no lock held here, so the hook may itself use
        // calls that take the owner's lock.
        if (owner_.during_execute)
            owner_.during_execute();
        std::string line = "execute";
        std::vector<std::string> draws;
        for (const CommandRecord* record = stream.first(); record; record = stream.next(record)) {
            switch (record->command) {
            case Command::clear_render_target_view: {
                line += " clear";
                const auto& clear = CommandStream::payload<ClearRenderTargetViewRecord>(record);
                const RenderTargetViewDesc& view = clear.view->desc();
                Memory& target = memory_of(&clear.view->resource());
                std::vector<uint8_t> value = texel(view.Format, clear.color);
                // A volume has a single subresource for each mip, with its depth slices one after
                // another, so the mip alone is the index and the fill covers the whole level.
                if (view.ViewDimension == RtvDimension::texture_3d) {
                    auto& bytes = target.subresources[view.MipSlice].bytes;
                    for (size_t at = 0; at + value.size() <= bytes.size(); at += value.size())
                        std::memcpy(&bytes[at], value.data(), value.size());
                    // Leaves the switch, not the loop over records, so the clear still reaches the
                    // bound state below.
                    break;
                }
                for (uint32_t slice = view.FirstArraySlice;
                     slice < view.FirstArraySlice + view.ArraySize; ++slice) {
                    auto& bytes =
                        target.subresources[view.MipSlice + slice * target.desc.MipLevels].bytes;
                    for (size_t at = 0; at + value.size() <= bytes.size(); at += value.size())
                        std::memcpy(&bytes[at], value.data(), value.size());
                }
                break;
            }
            case Command::copy_resource: {
                line += " copy_resource";
                const auto& copy = CommandStream::payload<CopyResourceRecord>(record);
                // Replaces the whole list, so the destination takes over the source's pitches and
                // row counts along with its bytes.
                memory_of(copy.destination).subresources = memory_of(copy.source).subresources;
                break;
            }
            case Command::copy_subresource_region: {
                line += " copy_region";
                const auto& copy = CommandStream::payload<CopySubresourceRegionRecord>(record);
                auto& from = memory_of(copy.source).subresources[copy.source_subresource];
                auto& to = memory_of(copy.destination).subresources[copy.destination_subresource];
                Format format = copy.source->texture_2d_desc().Format;
                // Boxes are in texels but memory is in blocks, so positions are divided by the
                // block's side, 4 or 1. With 8-byte blocks, left 8 is block 2 and starts 16 bytes
                // into the row, and top 4 is block row 1.
                uint32_t block =
                    (format_info(format)->flags & format_flag::block_compressed) ? 4 : 1;
                uint32_t texel_bytes = row_bytes(format, block);
                uint32_t row = row_bytes(format, copy.box.right - copy.box.left);
                // Goes row by row because the two subresources can have different pitches. memmove
                // keeps a row right when its source and destination overlap.
                for (uint32_t r = 0; r < row_count(format, copy.box.bottom - copy.box.top); ++r)
                    std::memmove(&to.bytes[size_t(copy.y / block + r) * to.row_pitch +
                                           copy.x / block * texel_bytes],
                                 &from.bytes[size_t(copy.box.top / block + r) * from.row_pitch +
                                             copy.box.left / block * texel_bytes],
                                 row);
                break;
            }
            case Command::update_subresource: {
                line += " update";
                const auto& update = CommandStream::payload<UpdateSubresourceRecord>(record);
                auto& to = memory_of(update.destination).subresources[update.subresource];
                Format format = update.destination->texture_2d_desc().Format;
                uint32_t block =
                    (format_info(format)->flags & format_flag::block_compressed) ? 4 : 1;
                // The new bytes travel in the stream itself, right with the record, so the
                // caller's memory is not read here. row_pitch is both the step between rows and
                // the length copied, which relies on rows packed without padding.
                const uint8_t* data = CommandStream::extra<UpdateSubresourceRecord>(record);
                uint32_t rows = row_count(format, update.box.bottom - update.box.top);
                for (uint32_t r = 0; r < rows; ++r)
                    std::memcpy(&to.bytes[size_t(update.box.top / block + r) * to.row_pitch +
                                          update.box.left / block * row_bytes(format, block)],
                                data + size_t(r) * update.row_pitch, update.row_pitch);
                break;
            }
            case Command::end_query:
                line += " end_query";
                // Queries are numbered from 1 in the order they are executed, across all streams
                // of this device. The number is what fence_reached is later asked about.
                CommandStream::payload<EndQueryRecord>(record).query->fence_value = ++submitted_;
                break;
            case Command::clear_state:
                line += " clear_state";
                break;
            // Adds nothing to the line. The bytes are copied before pending is cleared, both under
            // the lock, because map_dynamic may hand the version out again as soon as it is free.
            case Command::use_dynamic_version: {
                const auto& use = CommandStream::payload<UseDynamicVersionRecord>(record);
                auto* version = static_cast<Memory::Version*>(use.version);
                std::lock_guard guard(owner_.lock());
                memory_of(use.buffer).subresources[0].bytes = version->bytes;
                version->pending = false;
                break;
            }
            case Command::clear_depth_stencil_view:
                line += clear_depth(CommandStream::payload<ClearDepthStencilViewRecord>(record));
                break;
            case Command::clear_unordered_access_view_float:
                line += clear_unordered(
                    CommandStream::payload<ClearUnorderedAccessViewFloatRecord>(record));
                break;
            // The rest are bindings, draws, dispatches and mip generation, which change no bytes
            // here and are only traced.
            default:
                line += binding(record);
                break;
            }
            {
                // Every record comes through here after it has been applied, so a draw hashes
                // buffer contents as the records before it left them.
                std::lock_guard guard(owner_.lock());
                bound_.follow(record, draws);
            }
        }
        // Traced once the stream is finished, so calls recorded by during_execute come before this
        // line. The draws follow in one insertion, which keeps those of a stream together.
        owner_.record(line);
        std::lock_guard guard(owner_.lock());
        owner_.draws.insert(owner_.draws.end(), draws.begin(), draws.end());
    }

    // Gives out the subresource's own bytes, so what the caller writes is in place at once and
    // unmap has nothing to copy back.
    HResult map(BackendResource* resource, uint32_t subresource, Map type, uint32_t,
                MappedSubresource& out) override {
        owner_.record("map " + std::to_string(subresource) +
                      " type=" + std::to_string(uint32_t(type)));
        if (removed())
            return dxgi_error_device_removed;
        auto& sub = static_cast<Memory*>(resource)->subresources[subresource];
        out.pData = sub.bytes.data();
        out.RowPitch = sub.row_pitch;
        out.DepthPitch = sub.row_pitch * sub.rows;
        return s_ok;
    }
    // Traced as maps are; a discard hands out a version no record waits for.
    HResult map_dynamic(BackendResource* resource, Map type, void*& version, void*& data,
                        BackendListMemory*) override {
        owner_.record("map 0 type=" + std::to_string(uint32_t(type)));
        // Checked before the guard below, because removed takes the same lock.
        if (removed())
            return dxgi_error_device_removed;
        auto& memory = *static_cast<Memory*>(resource);
        std::lock_guard guard(owner_.lock());
        // Keeps writing to the version the caller already holds, or straight into the buffer when
        // it has none. No new version is made, so bytes written earlier stay.
        if (type == Map::write_no_overwrite) {
            data = version ? static_cast<Memory::Version*>(version)->bytes.data()
                           : memory.subresources[0].bytes.data();
            return s_ok;
        }
        Memory::Version* free = nullptr;
        for (auto& candidate : memory.versions)
            if (!candidate->pending)
                free = candidate.get();
        // With all versions waiting for their records, one more is made. Two discards before an
        // execute thus get separate memory, and each record later brings its own bytes.
        if (!free) {
            memory.versions.push_back(std::make_unique<Memory::Version>());
            free = memory.versions.back().get();
        }
        // What the buffer holds now, so that a caller writing part of it keeps the rest.
        free->bytes = memory.subresources[0].bytes;
        free->pending = true;
        version = free;
        data = free->bytes.data();
        return s_ok;
    }
    void unmap(BackendResource*, uint32_t subresource) override {
        owner_.record("unmap " + std::to_string(subresource));
    }

    // Answers s_false for the first polls_before_done polls of a value and s_ok after that. With a
    // setting of 2, the third poll succeeds. Each value is counted apart, and nothing waits, so a
    // test sees a slow device without real time passing.
    HResult fence_reached(uint64_t value) override {
        if (removed())
            return dxgi_error_device_removed;
        std::lock_guard guard(owner_.lock());
        uint32_t& polls = polls_[value];
        if (polls < owner_.polls_before_done) {
            ++polls;
            return s_false;
        }
        return s_ok;
    }
    HResult removed_reason() override { return removed() ? dxgi_error_device_removed : s_ok; }

private:
    // Takes the lock for itself, so it must be called before a caller takes its own guard.
    bool removed() {
        std::lock_guard guard(owner_.lock());
        return owner_.removed;
    }

    RecordingD3D11& owner_;
    uint64_t submitted_ = 0;
    std::map<uint64_t, uint32_t> polls_;
    // Kept with the device, not with a stream, so bindings last from one execute to the next until
    // a clear_state record.
    BoundState bound_;
};

// Answers from the owner's list of adapters, which is read anew on each call, so a test may change
// it between calls.
class Instance final : public BackendInstance {
public:
    explicit Instance(RecordingD3D11& owner) : owner_(owner) {}

    uint32_t adapter_count() override {
        std::lock_guard guard(owner_.lock());
        return uint32_t(owner_.adapters.size());
    }
    HResult adapter_desc(uint32_t adapter, AdapterDesc& out) override {
        std::lock_guard guard(owner_.lock());
        if (adapter >= owner_.adapters.size())
            return dxgi_error_not_found;
        // Cleared first and copied one character short, so a long name is cut and still ends in a
        // null.
        out = AdapterDesc{};
        std::strncpy(out.Description, owner_.adapters[adapter].name.c_str(),
                     sizeof out.Description - 1);
        return s_ok;
    }
    HResult create_device(uint32_t adapter, uint32_t flags, const uint32_t* levels,
                          uint32_t level_count, uint32_t& level, BackendDevice** out) override {
        std::string line = "create_device adapter=" + std::to_string(adapter) + " flags=0x" +
                           hex(flags) + " levels=";
        for (uint32_t i = 0; i < level_count; ++i)
            line += (i ? "," : "") + hex(levels[i]);
        owner_.record(line);
        // Taken after the trace, since record locks for itself. The checks then run in order: the
        // test's own result, the adapter's index, and last the levels.
        std::lock_guard guard(owner_.lock());
        if (failed(owner_.create_device_result))
            return owner_.create_device_result;
        if (adapter >= owner_.adapters.size())
            return e_invalid_arg;
        uint32_t highest = owner_.adapters[adapter].highest_level;
        // Takes the first level in the caller's order that the adapter reaches. Asked for b000,
        // a100, a000 with a highest level of a100, it gives a100. When all are above the highest,
        // the device is unsupported.
        for (uint32_t i = 0; i < level_count; ++i)
            if (levels[i] <= highest) {
                level = levels[i];
                *out = new Device(owner_);
                return s_ok;
            }
        return dxgi_error_unsupported;
    }

private:
    RecordingD3D11& owner_;
};

} // namespace

// Installs itself as the backend for as long as it lives. The destructor sets none rather than the
// one before, so two of these must not overlap.
RecordingD3D11::RecordingD3D11() {
    set_backend(this);
}

RecordingD3D11::~RecordingD3D11() {
    set_backend(nullptr);
}

// The instance keeps a reference to this object, as do the devices and swap chains made from it,
// so it must outlive them.
HResult RecordingD3D11::create_instance(BackendInstance** out) {
    record("create_factory");
    *out = new Instance(*this);
    return s_ok;
}

// Takes the lock itself, so callers must not hold it. Lines are kept in the order they get here,
// from whichever thread.
void RecordingD3D11::record(const std::string& call) {
    std::lock_guard guard(lock_);
    calls_.push_back(call);
}

std::vector<std::string> RecordingD3D11::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

// Returns the list and empties it under one hold of the lock, so a line recorded meanwhile is in
// this result or the next, not lost between a read and a clear.
std::vector<std::string> RecordingD3D11::take() {
    std::lock_guard guard(lock_);
    return std::exchange(calls_, {});
}

std::vector<std::string> RecordingD3D11::calls_starting(const std::string& prefix) const {
    std::vector<std::string> matching;
    // Works on the copy that calls gives, so the lock is free during the search and the list stays
    // whole. rfind from position 0 can match only at the start, so "map" finds "map 0 type=4" but
    // not "unmap 0".
    for (const std::string& call : calls())
        if (call.rfind(prefix, 0) == 0)
            matching.push_back(call);
    return matching;
}

} // namespace korvalin::test
