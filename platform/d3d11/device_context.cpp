/*
 * Records work as commands and hands it to the back end in batches. A recording method checks its
 * arguments, reports and drops a bad call without changing the stream, and otherwise appends a
 * record and holds the objects it names. On the immediate context flush, map and get_data lead to
 * submit, which executes the stream and empties it. A deferred context instead moves its stream
 * into a CommandList, which the immediate context later plays by reference or by copying its
 * records. The versions_ table follows the memory of dynamic buffers within one recording and is
 * emptied together with the stream.
 */
#include "platform/d3d11/device_context.h"

#include "platform/d3d11/backend.h"
#include "platform/d3d11/device.h"
#include "platform/d3d11/formats.h"
#include "platform/d3d11/messages.h"
#include "platform/d3d11/pipeline_objects.h"
#include "platform/d3d11/resources.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvalin::d3d11 {

// Marks the context busy for one call; a second thread inside at the same time is a fault the
// platform does not catch and that would corrupt the recording, so it ends the process here.
class DeviceContext::Entry {
public:
    // The flag is not re-entrant: a second Entry on the same context aborts even on the same
    // thread. Public methods take it, so helpers they call, such as submit, append_slots and
    // map_dynamic_buffer, must not, and a method that only forwards to another public one leaves
    // it to that one.
    explicit Entry(DeviceContext& context) : context_(context) {
        // The exchange reads and sets the flag in one step, so of two threads arriving together
        // exactly one sees false. Acquire pairs with the release in the destructor, which makes
        // the previous call's writes to the stream visible to this one.
        if (context_.busy_.exchange(true, std::memory_order_acquire)) {
            std::fprintf(stderr, "d3d11: a device context was used by two threads at once\n");
            std::abort();
        }
    }
    // Runs on every way out of a method, early returns included, so a refused call does not leave
    // the context marked busy.
    ~Entry() { context_.busy_.store(false, std::memory_order_release); }

private:
    DeviceContext& context_;
};

namespace {

struct Extent {
    uint32_t width, height;
};

// Subresources count through the levels of one slice first, so the remainder is the level. In a
// 256 x 64 texture with 9 levels, subresource 11 is level 2 of slice 1 and measures 64 x 16. At
// level 8 the height shifts to 0 and is raised to 1.
Extent subresource_extent(const Resource& resource, uint32_t subresource) {
    const Texture2DDesc& desc = resource.texture_2d_desc();
    uint32_t level = subresource % desc.MipLevels;
    return {std::max(1u, desc.Width >> level), std::max(1u, desc.Height >> level)};
}

// Copies may reinterpret texels between formats of one family but not convert them. An unknown
// format belongs to no family, so it matches nothing, itself included.
bool same_family(Format a, Format b) {
    const FormatInfo* first = format_info(a);
    const FormatInfo* second = format_info(b);
    return first && second && first->family == second->family;
}

// The stage a shader object runs in (a stream-output geometry shader may hold vertex bytecode).
ShaderStage stage_of(Shader& shader) {
    // Asks the object's class, not its bytecode. Whatever matches none of the five classes is
    // taken for a compute shader, so a new shader class needs its own test above the last line.
    if (dynamic_cast<VertexShader*>(&shader))
        return ShaderStage::vertex;
    if (dynamic_cast<HullShader*>(&shader))
        return ShaderStage::hull;
    if (dynamic_cast<DomainShader*>(&shader))
        return ShaderStage::domain;
    if (dynamic_cast<GeometryShader*>(&shader))
        return ShaderStage::geometry;
    if (dynamic_cast<PixelShader*>(&shader))
        return ShaderStage::pixel;
    return ShaderStage::compute;
}

// The size of the level a render-target or depth view writes.
Extent view_extent(const Resource& resource, uint32_t mip) {
    const Texture2DDesc& desc = resource.texture_2d_desc();
    return {std::max(1u, desc.Width >> mip), std::max(1u, desc.Height >> mip)};
}

bool writable_by_copy(const Resource& resource) {
    return resource.texture_2d_desc().Usage != Usage::immutable;
}

} // namespace

DeviceContext::DeviceContext(Device* device, ContextType type) : device_(device), type_(type) {
    // The immediate context is part of its device; a deferred one holds it.
    if (type_ == ContextType::deferred)
        device_->add_ref();
}

DeviceContext::~DeviceContext() {
    // The held objects are let go while the device is certain to exist. Left to the member's own
    // destructor, this would happen after the release below, which may destroy the device.
    stream_.clear();
    if (type_ == ContextType::deferred)
        device_->release();
}

// The immediate context has no count of its own. A reference to it is a reference to the device,
// so holding only the context keeps the whole device alive, and releasing it last destroys both.
uint32_t DeviceContext::add_ref() {
    return type_ == ContextType::immediate ? device_->add_ref() : Unknown::add_ref();
}

uint32_t DeviceContext::release() {
    return type_ == ContextType::immediate ? device_->release() : Unknown::release();
}

void DeviceContext::get_device(Device** out) {
    hand_out(device_, out);
}

void DeviceContext::clear_render_target_view(RenderTargetView* view, const float color[4]) {
    Entry entry(*this);
    if (!view || &view->device() != device_ || !color) {
        report("clear_render_target_view: no view of this device, or no colour");
        return;
    }
    // The record stores a bare pointer. The hold after it is what keeps the view alive until the
    // stream is cleared, however early the caller releases it.
    auto& record = stream_.append<ClearRenderTargetViewRecord>(Command::clear_render_target_view);
    record.view = view;
    std::memcpy(record.color, color, sizeof record.color);
    stream_.hold(view);
}

void DeviceContext::clear_depth_stencil_view(DepthStencilView* view, uint32_t flags, float depth,
                                             uint8_t stencil) {
    Entry entry(*this);
    // At least one of the two clear flags and nothing besides them. The depth test is written as a
    // negated range so that a NaN, which fails every comparison, is refused too.
    if (!view || &view->device() != device_ || !(flags & (clear::depth | clear::stencil)) ||
        (flags & ~(clear::depth | clear::stencil)) || !(depth >= 0.0f && depth <= 1.0f)) {
        report("clear_depth_stencil_view: no view of this device, no clear flags or a depth "
               "outside 0 to 1");
        return;
    }
    auto& record = stream_.append<ClearDepthStencilViewRecord>(Command::clear_depth_stencil_view);
    record.view = view;
    record.flags = flags;
    record.depth = depth;
    record.stencil = stencil;
    stream_.hold(view);
}

void DeviceContext::clear_unordered_access_view_float(UnorderedAccessView* view,
                                                      const float values[4]) {
    Entry entry(*this);
    if (!view || &view->device() != device_ || !values) {
        report("clear_unordered_access_view_float: no view of this device, or no values");
        return;
    }
    auto& record = stream_.append<ClearUnorderedAccessViewFloatRecord>(
        Command::clear_unordered_access_view_float);
    record.view = view;
    // The values are copied into the record, so the caller's array need not outlive the call.
    std::memcpy(record.values, values, sizeof record.values);
    stream_.hold(view);
}

void DeviceContext::copy_resource(Resource* destination, Resource* source) {
    Entry entry(*this);
    if (!destination || !source || destination == source || &destination->device() != device_ ||
        &source->device() != device_) {
        report("copy_resource: two different resources of this device are needed");
        return;
    }
    const Texture2DDesc& to = destination->texture_2d_desc();
    const Texture2DDesc& from = source->texture_2d_desc();
    // A whole-resource copy needs the same layout on both sides: type, size, levels, slices and
    // samples. The two-dimensional description has no depth, so volumes are compared once more;
    // the type test comes first in the chain, which is what makes the casts to Texture3D valid.
    if (destination->get_type() != source->get_type() || to.Width != from.Width ||
        to.Height != from.Height || to.MipLevels != from.MipLevels ||
        to.ArraySize != from.ArraySize || to.SampleDesc.Count != from.SampleDesc.Count ||
        !same_family(to.Format, from.Format) || !writable_by_copy(*destination) ||
        (destination->get_type() == ResourceDimension::texture_3d &&
         static_cast<Texture3D*>(destination)->texture_3d_desc().Depth !=
             static_cast<Texture3D*>(source)->texture_3d_desc().Depth)) {
        report("copy_resource: resources of different shapes or formats, or an immutable one");
        return;
    }
    auto& record = stream_.append<CopyResourceRecord>(Command::copy_resource);
    record.destination = destination;
    record.source = source;
    stream_.hold(destination);
    stream_.hold(source);
}

void DeviceContext::copy_subresource_region(Resource* destination, uint32_t destination_subresource,
                                            uint32_t x, uint32_t y, uint32_t z, Resource* source,
                                            uint32_t source_subresource, const Box* box) {
    Entry entry(*this);
    // Copying inside one resource is allowed as long as the subresources differ, for example from
    // level 0 to level 1.
    if (!destination || !source || &destination->device() != device_ ||
        &source->device() != device_ ||
        destination_subresource >= destination->subresource_count() ||
        source_subresource >= source->subresource_count() ||
        (destination == source && destination_subresource == source_subresource)) {
        report("copy_subresource_region: subresources missing or the same");
        return;
    }
    const Texture2DDesc& to = destination->texture_2d_desc();
    const Texture2DDesc& from = source->texture_2d_desc();
    Extent source_size = subresource_extent(*source, source_subresource);
    // The box runs left, top, front, right, bottom, back, with the far edges exclusive. Without
    // one the whole source subresource is copied.
    Box region = box ? *box : Box{0, 0, 0, source_size.width, source_size.height, 1};
    if (region.left >= region.right || region.top >= region.bottom || region.front >= region.back)
        return; // an empty box copies nothing
    Extent destination_size = subresource_extent(*destination, destination_subresource);
    // The empty boxes were returned above, so neither subtraction can wrap below zero.
    uint32_t width = region.right - region.left, height = region.bottom - region.top;
    // Regions are one slice deep, hence front 0, back 1 and z 0. The destination sums use 64 bits:
    // an x of 0xFFFFFFFF with a width of 4 would wrap to 3 in 32 bits and seem to fit.
    if (region.right > source_size.width || region.bottom > source_size.height ||
        region.front != 0 || region.back != 1 || z != 0 ||
        uint64_t(x) + width > destination_size.width ||
        uint64_t(y) + height > destination_size.height || !same_family(to.Format, from.Format) ||
        to.SampleDesc.Count != 1 || from.SampleDesc.Count != 1 || !writable_by_copy(*destination)) {
        report("copy_subresource_region: region out of range or resources that do not fit");
        return;
    }
    // Testing the destination's format is enough, as both formats are of one family by now.
    if (format_info(to.Format)->flags & format_flag::block_compressed) {
        // A size that is not a multiple of 4 is allowed only where the region ends at the edge of
        // both levels. In levels 10 texels wide, columns 8 to 10 may be copied to x 8, since 10 is
        // the edge on both sides; columns 4 to 6 may not.
        bool whole_width = x + width == destination_size.width && region.right == source_size.width;
        bool whole_height =
            y + height == destination_size.height && region.bottom == source_size.height;
        if (x % 4 || y % 4 || region.left % 4 || region.top % 4 || (width % 4 && !whole_width) ||
            (height % 4 && !whole_height)) {
            report("copy_subresource_region: block-compressed region not on block boundaries");
            return;
        }
    }
    auto& record = stream_.append<CopySubresourceRegionRecord>(Command::copy_subresource_region);
    record.destination = destination;
    record.destination_subresource = destination_subresource;
    record.x = x;
    record.y = y;
    record.z = z;
    record.source = source;
    record.source_subresource = source_subresource;
    // The resolved box is stored, so playback never has to deal with a missing one.
    record.box = region;
    stream_.hold(destination);
    stream_.hold(source);
}

void DeviceContext::update_subresource(Resource* destination, uint32_t subresource, const Box* box,
                                       const void* data, uint32_t row_pitch, uint32_t depth_pitch) {
    Entry entry(*this);
    if (!destination || &destination->device() != device_ || !data ||
        subresource >= destination->subresource_count()) {
        report("update_subresource: no resource of this device, subresource or data");
        return;
    }
    const Texture2DDesc& desc = destination->texture_2d_desc();
    // Other usages have their own way in: staging and dynamic memory is mapped, and immutable
    // memory is filled at creation.
    if (desc.Usage != Usage::default_usage || desc.SampleDesc.Count != 1 ||
        (desc.BindFlags & bind::depth_stencil)) {
        report("update_subresource: only single-sampled default-usage colour resources");
        return;
    }
    Extent size = subresource_extent(*destination, subresource);
    Box region = box ? *box : Box{0, 0, 0, size.width, size.height, 1};
    if (region.left >= region.right || region.top >= region.bottom || region.front >= region.back)
        return;
    if (region.right > size.width || region.bottom > size.height || region.front != 0 ||
        region.back != 1) {
        report("update_subresource: box out of range");
        return;
    }
    uint32_t width = region.right - region.left;
    // Row size and row count both depend on the format. With 4 bytes per texel, a region 64 wide
    // and 16 high gives rows of 256 bytes, 16 of them, 4096 bytes in all.
    uint32_t row = row_bytes(desc.Format, width);
    uint32_t rows = row_count(desc.Format, region.bottom - region.top);
    // The pitch is only used to step to the next row. With a single row it is multiplied by 0, so
    // any value is accepted then.
    if (row_pitch < row && rows > 1) {
        report("update_subresource: row pitch below the row's size");
        return;
    }
    uint32_t size_bytes = row * rows;
    // The record is followed by size_bytes of its own storage for the texels. They are copied
    // during the call, so the caller may reuse its memory at once although the upload runs later.
    auto& record = stream_.append<UpdateSubresourceRecord>(Command::update_subresource, size_bytes);
    record.destination = destination;
    record.subresource = subresource;
    record.box = region;
    // The copy is packed, so the record carries the packed pitch and not the caller's. With rows
    // of 256 bytes and a caller's pitch of 300, row 2 is read at offset 600 and stored at 512.
    record.row_pitch = row;
    record.depth_pitch = size_bytes;
    record.size = size_bytes;
    uint8_t* rows_out = CommandStream::extra(record);
    for (uint32_t r = 0; r < rows; ++r)
        std::memcpy(rows_out + size_t(r) * row,
                    static_cast<const uint8_t*>(data) + size_t(r) * row_pitch, row);
    (void)depth_pitch; // one slice: 2D resources only
    stream_.hold(destination);
}

HResult DeviceContext::map(Resource* resource, uint32_t subresource, Map type, uint32_t flags,
                           MappedSubresource* out) {
    Entry entry(*this);
    // Cleared before any check, so a failed map leaves a null data pointer and not an old one.
    if (out)
        *out = MappedSubresource{};
    if (!resource || &resource->device() != device_ ||
        subresource >= resource->subresource_count() || (flags & ~map_flag_do_not_wait))
        return e_invalid_arg;
    const Texture2DDesc& desc = resource->texture_2d_desc();
    // The CPU access the resource must have been made with for this map type. The default case
    // covers discard and no-overwrite, which both write.
    uint32_t needed = 0;
    switch (type) {
    case Map::read:
        needed = cpu_access::read;
        break;
    case Map::write:
        needed = cpu_access::write;
        break;
    case Map::read_write:
        needed = cpu_access::read | cpu_access::write;
        break;
    default:
        needed = cpu_access::write;
        break;
    }
    // Staging resources map for reading and writing; dynamic ones for writing over their whole
    // memory (discard) or, buffers only, beside what the GPU still reads (no-overwrite).
    bool dynamic_write =
        type == Map::write_discard ||
        (type == Map::write_no_overwrite && resource->get_type() == ResourceDimension::buffer);
    // Staging and dynamic resources accept disjoint sets of map types, and the other usages accept
    // none. A dynamic texture therefore maps with discard only, and a read of a dynamic resource
    // is refused.
    bool fits = desc.Usage == Usage::staging ? !dynamic_write && type != Map::write_no_overwrite
                                             : desc.Usage == Usage::dynamic && dynamic_write;
    // Staging memory cannot be mapped while recording, because the work that fills it has not run.
    // A dynamic buffer can, since its new content goes to memory that the recording names itself.
    bool deferred_fits = type_ == ContextType::deferred && fits && desc.Usage == Usage::dynamic &&
                         resource->get_type() == ResourceDimension::buffer;
    if ((type_ != ContextType::immediate && !deferred_fits) || !fits ||
        (desc.CPUAccessFlags & needed) != needed) {
        report("map: staging resources with the access they were made with, or dynamic ones "
               "written with discard or no-overwrite, on the immediate context (dynamic buffers on "
               "any) (usage %u, map type %u)",
               uint32_t(desc.Usage), uint32_t(type));
        return e_invalid_arg;
    }
    // Tested after the rules above so that a wrong use is reported even when the out pointer is
    // missing as well.
    if (!out)
        return e_invalid_arg;
    // Dynamic buffers leave before the submit below: the stream itself records which memory the
    // commands read, so writing new content does not force the earlier work out.
    if (resource->get_type() == ResourceDimension::buffer && desc.Usage == Usage::dynamic)
        return map_dynamic_buffer(resource, type, out);
    // The recorded work may write the resource: it goes first.
    submit();
    return device_->backend().map(resource->backend(), subresource, type, flags, *out);
}

// Gets writable memory for a dynamic buffer and, for a discard, records the switch to it.
// versions_ has at most one entry per buffer, the memory this recording discarded into last. Its
// bare pointers stay valid because the stream holds the buffer, and both are emptied together.
HResult DeviceContext::map_dynamic_buffer(Resource* resource, Map type, MappedSubresource* out) {
    void* version = nullptr;
    auto taken = std::find_if(versions_.begin(), versions_.end(),
                              [&](const TakenVersion& v) { return v.buffer == resource; });
    if (type == Map::write_no_overwrite) {
        // A deferred recording cannot know which memory the buffer reads when it is played.
        if (taken == versions_.end() && type_ == ContextType::deferred) {
            report("map: a no-overwrite map on a deferred context needs a discard of the buffer "
                   "earlier in the same recording");
            return e_invalid_arg;
        }
        // A no-overwrite map continues in the memory of this recording's last discard. On the
        // immediate context without such a discard version stays null, which leaves the choice of
        // memory to the back end.
        if (taken != versions_.end())
            version = taken->version;
    }
    void* data = nullptr;
    HResult result = device_->backend().map_dynamic(resource->backend(), type, version, data);
    if (failed(result))
        return result;
    // The switch takes its place in command order. For discard, draw, discard, draw the stream has
    // two switches, so the first draw reads the first content and the second draw the second,
    // although both were written before anything ran. No-overwrite stays in the same memory and
    // needs no record.
    if (type == Map::write_discard) {
        auto& record = stream_.append<UseDynamicVersionRecord>(Command::use_dynamic_version);
        record.buffer = static_cast<Buffer*>(resource);
        record.version = version;
        stream_.hold(resource);
        if (taken != versions_.end())
            taken->version = version;
        else
            versions_.push_back({resource, version});
    }
    out->pData = data;
    out->RowPitch = out->DepthPitch = resource->texture_2d_desc().Width;
    return s_ok;
}

// The conditions mirror those of map: off the immediate context only dynamic buffers could have
// been mapped, so anything else is ignored without a report.
void DeviceContext::unmap(Resource* resource, uint32_t subresource) {
    Entry entry(*this);
    if (!resource || &resource->device() != device_ || subresource >= resource->subresource_count())
        return;
    if (type_ != ContextType::immediate && !(resource->get_type() == ResourceDimension::buffer &&
                                             resource->texture_2d_desc().Usage == Usage::dynamic))
        return;
    device_->backend().unmap(resource->backend(), subresource);
}

void DeviceContext::begin(Query*) {
    // Event queries have only an end; nothing else is made.
}

void DeviceContext::end(Query* query) {
    Entry entry(*this);
    if (!query || &query->device() != device_)
        return;
    // The query completes when the work recorded before this point has finished, so its place in
    // the stream matters.
    stream_.append<EndQueryRecord>(Command::end_query).query = query;
    stream_.hold(query);
    // recorded means that the end waits in the immediate context's stream. An end on a deferred
    // context sets nothing yet; execute_command_list marks it once the list joins that stream.
    if (type_ == ContextType::immediate)
        query->recorded = true;
}

HResult DeviceContext::get_data(Query* query, void* data, uint32_t size, uint32_t flags) {
    Entry entry(*this);
    // A null data pointer is allowed and only asks for the state. Otherwise the size must be
    // exactly the 4 bytes written below.
    if (!query || &query->device() != device_ || type_ != ContextType::immediate ||
        (data && size != 4) || (flags & ~async_get_data_do_not_flush))
        return e_invalid_arg;
    // The end has not been submitted, so no amount of waiting would complete it. The call either
    // submits now or, told not to flush, answers not ready. A caller polling with that flag has to
    // flush by other means or it will poll for ever.
    if (query->recorded) {
        if (flags & async_get_data_do_not_flush)
            return s_false;
        submit();
    }
    // Tested after the submit, because a query whose first end was still in the stream has no
    // fence value before that.
    if (query->fence_value == 0) {
        report("get_data: the query was never ended");
        return dxgi_error_invalid_call;
    }
    // The result goes back to the caller unchanged, and data is written only once the fence is
    // reached. Until then the caller's memory is left as it was.
    HResult result = device_->backend().fence_reached(query->fence_value);
    if (result == s_ok && data) {
        int32_t done = 1;
        std::memcpy(data, &done, sizeof done);
    }
    return result;
}

void DeviceContext::flush() {
    Entry entry(*this);
    // A deferred context has nothing to submit, as its stream leaves through finish_command_list,
    // so a flush there does nothing.
    if (type_ == ContextType::immediate)
        submit();
}

// Null counts as ours because binding null is how a slot is emptied. A method that needs a real
// object must test for null besides.
bool DeviceContext::ours(DeviceChild* object) {
    return !object || &object->device() == device_;
}

void DeviceContext::om_set_render_targets(uint32_t count, RenderTargetView* const* views,
                                          DepthStencilView* depth) {
    // Forwards with no unordered-access views, and takes no Entry because the method called takes
    // it. Starting those views at count satisfies the rule that they follow the targets.
    om_set_render_targets_and_unordered_access_views(count, views, depth, count, 0, nullptr,
                                                     nullptr);
}

void DeviceContext::om_set_render_targets_and_unordered_access_views(
    uint32_t count, RenderTargetView* const* views, DepthStencilView* depth, uint32_t uav_start,
    uint32_t uav_count, UnorderedAccessView* const* uavs, const uint32_t* initial_counts) {
    Entry entry(*this);
    // Targets and unordered-access views share one range of output slots, so with 2 targets the
    // views may start at slot 2 but not at 1. The checks down to the append change nothing, so a
    // refused call leaves the previous bindings in force.
    if (count > max_render_targets || (count && !views) || !ours(depth) ||
        (uav_count && uav_start < count) ||
        uav_start + uint64_t(uav_count) > max_unordered_access_views || (uav_count && !uavs)) {
        report("om_set_render_targets: at most 8 targets and unordered-access views, the views "
               "after the targets");
        return;
    }
    // Every target and the depth view cover one area, as the rasteriser draws one.
    bool sized = false;
    Extent size{};
    // The first view seen sets the size and the later ones must match it; null slots are skipped.
    // Sizes are those of the viewed level: mip 1 of a 512 x 512 target goes with mip 0 of a 256 x
    // 256 depth texture.
    auto same_size = [&](const Resource& resource, uint32_t mip) {
        Extent extent = view_extent(resource, mip);
        if (!sized) {
            sized = true;
            size = extent;
            return true;
        }
        return extent.width == size.width && extent.height == size.height;
    };
    for (uint32_t i = 0; i < count; ++i) {
        if (!views[i])
            continue;
        if (!ours(views[i]) || !same_size(views[i]->resource(), views[i]->desc().MipSlice)) {
            report("om_set_render_targets: target %u is not of this device or not of the size of "
                   "the others",
                   i);
            return;
        }
    }
    if (depth && !same_size(depth->resource(), depth->desc().MipSlice)) {
        report("om_set_render_targets: the depth view is not of the targets' size");
        return;
    }
    for (uint32_t i = 0; i < uav_count; ++i)
        if (!ours(uavs[i])) {
            report("om_set_render_targets: unordered-access view %u is not of this device", i);
            return;
        }
    auto& record = stream_.append<SetRenderTargetsRecord>(Command::set_render_targets);
    record.count = count;
    for (uint32_t i = 0; i < count; ++i) {
        record.views[i] = views[i];
        stream_.hold(views[i]);
    }
    record.depth = depth;
    stream_.hold(depth);
    record.uav_start = uav_start;
    record.uav_count = uav_count;
    for (uint32_t i = 0; i < uav_count; ++i) {
        record.uavs[i] = uavs[i];
        // Without an array each view gets the marker value that leaves its hidden counter as it
        // is, where a number would reset it.
        record.initial_counts[i] = initial_counts ? initial_counts[i] : keep_initial_count;
        stream_.hold(uavs[i]);
    }
}

void DeviceContext::om_set_blend_state(BlendState* state, const float factor[4],
                                       uint32_t sample_mask) {
    Entry entry(*this);
    if (!ours(state)) {
        report("om_set_blend_state: a state of another device");
        return;
    }
    auto& record = stream_.append<SetBlendStateRecord>(Command::set_blend_state);
    record.state = state;
    // A missing factor means 1 in all four channels, as on the platform. The values are copied, so
    // playback never sees a null.
    for (int c = 0; c < 4; ++c)
        record.factor[c] = factor ? factor[c] : 1.0f;
    record.sample_mask = sample_mask;
    stream_.hold(state);
}

void DeviceContext::om_set_depth_stencil_state(DepthStencilState* state, uint32_t stencil_ref) {
    Entry entry(*this);
    if (!ours(state)) {
        report("om_set_depth_stencil_state: a state of another device");
        return;
    }
    auto& record = stream_.append<SetDepthStencilStateRecord>(Command::set_depth_stencil_state);
    // A null state passes the check and is recorded as null, which selects the default state;
    // rs_set_state and om_set_blend_state work the same way.
    record.state = state;
    record.stencil_ref = stencil_ref;
    stream_.hold(state);
}

void DeviceContext::rs_set_state(RasterizerState* state) {
    Entry entry(*this);
    if (!ours(state)) {
        report("rs_set_state: a state of another device");
        return;
    }
    stream_.append<SetRasterizerStateRecord>(Command::set_rasterizer_state).state = state;
    stream_.hold(state);
}

void DeviceContext::rs_set_viewports(uint32_t count, const Viewport* viewports) {
    Entry entry(*this);
    // The first failure clears valid and ends the loop, so a count above the limit or a null array
    // is never read. The range tests are written positively, so a NaN in a size or a depth is
    // refused.
    bool valid = count <= max_viewports && (!count || viewports);
    for (uint32_t i = 0; valid && i < count; ++i) {
        const Viewport& v = viewports[i];
        valid = v.Width >= 0.0f && v.Height >= 0.0f && v.MinDepth >= 0.0f && v.MaxDepth <= 1.0f &&
                v.MinDepth <= v.MaxDepth;
    }
    if (!valid) {
        report("rs_set_viewports: at most 16 viewports of non-negative size, depths within 0 to 1");
        return;
    }
    auto& record = stream_.append<SetViewportsRecord>(Command::set_viewports);
    record.count = count;
    // A count of 0 is valid with a null pointer, and the copy then touches nothing.
    std::copy_n(viewports, count, record.viewports);
}

void DeviceContext::rs_set_scissor_rects(uint32_t count, const Rect* rects) {
    Entry entry(*this);
    if (count > max_viewports || (count && !rects)) {
        report("rs_set_scissor_rects: at most 16 rectangles");
        return;
    }
    auto& record = stream_.append<SetScissorRectsRecord>(Command::set_scissor_rects);
    record.count = count;
    std::copy_n(rects, count, record.rects);
}

void DeviceContext::so_set_targets(uint32_t count, Buffer* const* buffers,
                                   const uint32_t* offsets) {
    Entry entry(*this);
    // Null entries are allowed and empty their slot; a real buffer must have been made with the
    // stream-output binding.
    bool valid = count <= max_stream_output_buffers && (!count || buffers);
    for (uint32_t i = 0; valid && i < count; ++i)
        valid = !buffers[i] ||
                (ours(buffers[i]) && (buffers[i]->buffer_desc().BindFlags & bind::stream_output));
    if (!valid) {
        report("so_set_targets: at most 4 buffers of this device made for stream output");
        return;
    }
    auto& record = stream_.append<SetStreamOutputTargetsRecord>(Command::set_stream_output_targets);
    record.count = count;
    for (uint32_t i = 0; i < count; ++i) {
        record.buffers[i] = buffers[i];
        record.offsets[i] = offsets ? offsets[i] : 0;
        stream_.hold(buffers[i]);
    }
}

void DeviceContext::set_shader(ShaderStage stage, Shader* shader) {
    Entry entry(*this);
    // The stage is range-checked first. A null shader unbinds the stage, so the class of the
    // shader is compared only when there is one.
    if (stage >= ShaderStage::count || !ours(shader) || (shader && stage_of(*shader) != stage)) {
        report("set_shader: a shader of this device and of stage %u is needed", uint32_t(stage));
        return;
    }
    auto& record = stream_.append<SetShaderRecord>(Command::set_shader);
    record.stage = stage;
    record.shader = shader;
    stream_.hold(shader);
}

// Shared by the methods that bind a run of slots in one stage. The caller already has the Entry,
// and call is only the name used in the report.
template <class T>
bool DeviceContext::append_slots(const char* call, Command command, ShaderStage stage,
                                 uint32_t start, uint32_t count, uint32_t slots,
                                 T* const* objects) {
    // start + count is formed in 64 bits so that it cannot wrap, and the loop below runs only when
    // the range is valid, so an excessive count never reads past the array.
    bool valid =
        stage < ShaderStage::count && start + uint64_t(count) <= slots && (!count || objects);
    for (uint32_t i = 0; valid && i < count; ++i)
        valid = ours(objects[i]);
    if (!valid) {
        report("%s: slots %u to %u of stage %u, objects of this device", call, start, start + count,
               uint32_t(stage));
        return false;
    }
    // The record is followed by room for count pointers, 24 bytes for 3 slots on a 64-bit
    // platform. They are stored as T*, and the command is what tells playback which type to read
    // back, so command and T must agree at each call.
    auto& record = stream_.append<SetStageSlotsRecord>(command, uint32_t(sizeof(T*)) * count);
    record.stage = stage;
    record.start = start;
    record.count = count;
    auto** out = reinterpret_cast<T**>(CommandStream::extra(record));
    for (uint32_t i = 0; i < count; ++i) {
        out[i] = objects[i];
        stream_.hold(objects[i]);
    }
    return true;
}

void DeviceContext::set_constant_buffers(ShaderStage stage, uint32_t start, uint32_t count,
                                         Buffer* const* buffers) {
    Entry entry(*this);
    for (uint32_t i = 0; buffers && i < count; ++i)
        if (buffers[i] && !(buffers[i]->buffer_desc().BindFlags & bind::constant_buffer)) {
            report("set_constant_buffers: buffer %u was not made as a constant buffer", i);
            return;
        }
    // The binding flag is checked here because it applies to buffers alone; slot range and
    // ownership are left to append_slots.
    append_slots("set_constant_buffers", Command::set_constant_buffers, stage, start, count,
                 class_slots[uint32_t(ResourceClass::constant_buffer)], buffers);
}

void DeviceContext::set_shader_resources(ShaderStage stage, uint32_t start, uint32_t count,
                                         ShaderResourceView* const* views) {
    Entry entry(*this);
    append_slots("set_shader_resources", Command::set_shader_resources, stage, start, count,
                 class_slots[uint32_t(ResourceClass::texture)], views);
}

void DeviceContext::set_samplers(ShaderStage stage, uint32_t start, uint32_t count,
                                 SamplerState* const* samplers) {
    Entry entry(*this);
    append_slots("set_samplers", Command::set_samplers, stage, start, count,
                 class_slots[uint32_t(ResourceClass::sampler)], samplers);
}

void DeviceContext::cs_set_unordered_access_views(uint32_t start, uint32_t count,
                                                  UnorderedAccessView* const* views,
                                                  const uint32_t* initial_counts) {
    Entry entry(*this);
    // The compute stage has its own unordered-access slots. They start at 0 and are not shared
    // with render targets, unlike those of the output merger.
    bool valid = start + uint64_t(count) <= max_unordered_access_views && (!count || views);
    for (uint32_t i = 0; valid && i < count; ++i)
        valid = ours(views[i]);
    if (!valid) {
        report("cs_set_unordered_access_views: slots within 8, views of this device");
        return;
    }
    auto& record = stream_.append<SetComputeUnorderedAccessViewsRecord>(
        Command::set_compute_unordered_access_views);
    record.start = start;
    record.count = count;
    for (uint32_t i = 0; i < count; ++i) {
        record.views[i] = views[i];
        record.initial_counts[i] = initial_counts ? initial_counts[i] : keep_initial_count;
        stream_.hold(views[i]);
    }
}

void DeviceContext::clear_state() {
    Entry entry(*this);
    stream_.append<ClearStateRecord>(Command::clear_state);
}

void DeviceContext::ia_set_vertex_buffers(uint32_t start, uint32_t count, Buffer* const* buffers,
                                          const uint32_t* strides, const uint32_t* offsets) {
    Entry entry(*this);
    // Strides and offsets are required along with the buffers, where so_set_targets takes missing
    // offsets as 0. A count of 0 needs none of the arrays.
    bool valid = start + uint64_t(count) <= max_vertex_buffers &&
                 (!count || (buffers && strides && offsets));
    for (uint32_t i = 0; valid && i < count; ++i)
        valid = ours(buffers[i]) &&
                (!buffers[i] || (buffers[i]->buffer_desc().BindFlags & bind::vertex_buffer));
    if (!valid) {
        report("ia_set_vertex_buffers: slots %u to %u within 16, vertex buffers of this device",
               start, start + count);
        return;
    }
    auto& record = stream_.append<SetVertexBuffersRecord>(Command::set_vertex_buffers);
    record.start = start;
    record.count = count;
    for (uint32_t i = 0; i < count; ++i) {
        record.buffers[i] = buffers[i];
        // An empty slot gets stride and offset 0, whatever the caller's arrays hold for it.
        record.strides[i] = buffers[i] ? strides[i] : 0;
        record.offsets[i] = buffers[i] ? offsets[i] : 0;
        stream_.hold(buffers[i]);
    }
}

void DeviceContext::ia_set_index_buffer(Buffer* buffer, Format format, uint32_t offset) {
    Entry entry(*this);
    // The offset must be a multiple of the index size: 6 is good for 16-bit indices and refused
    // for 32-bit ones. With a null buffer, format and offset are not looked at and are recorded as
    // unknown and 0.
    if (!ours(buffer) || (buffer && (!(buffer->buffer_desc().BindFlags & bind::index_buffer) ||
                                     (format != Format::r16_uint && format != Format::r32_uint) ||
                                     offset % (format == Format::r16_uint ? 2 : 4)))) {
        report("ia_set_index_buffer: an index buffer of this device, 16- or 32-bit indices at an "
               "aligned offset");
        return;
    }
    auto& record = stream_.append<SetIndexBufferRecord>(Command::set_index_buffer);
    record.buffer = buffer;
    record.format = buffer ? format : Format::unknown;
    record.offset = buffer ? offset : 0;
    stream_.hold(buffer);
}

void DeviceContext::ia_set_input_layout(InputLayout* layout) {
    Entry entry(*this);
    if (!ours(layout)) {
        report("ia_set_input_layout: a layout of this device");
        return;
    }
    stream_.append<SetInputLayoutRecord>(Command::set_input_layout).layout = layout;
    stream_.hold(layout);
}

void DeviceContext::ia_set_primitive_topology(uint32_t topology) {
    Entry entry(*this);
    // Accepts the values above undefined up to triangle_strip, and three-point patches. The
    // comparison relies on the numeric order of the topology constants.
    if (topology == primitive_topology::undefined ||
        (topology > primitive_topology::triangle_strip &&
         topology != primitive_topology::patch_list_3)) {
        report("ia_set_primitive_topology: topology %u is not drawn by this layer", topology);
        return;
    }
    stream_.append<SetPrimitiveTopologyRecord>(Command::set_primitive_topology).topology = topology;
}

// The four draw methods end here. They take no Entry themselves, since a second one would abort. A
// draw of nothing is legal and dropped without a report.
void DeviceContext::record_draw(const DrawRecord& draw) {
    Entry entry(*this);
    if (!draw.count || !draw.instance_count)
        return;
    stream_.append<DrawRecord>(Command::draw) = draw;
}

void DeviceContext::draw(uint32_t vertex_count, uint32_t start_vertex) {
    // The fields in order are the indexed flag, count, instance count, first vertex or index, base
    // vertex and first instance. A plain draw is one instance, and its base vertex is 0 because
    // only indices are offset by it.
    record_draw({0, vertex_count, 1, start_vertex, 0, 0});
}

void DeviceContext::draw_indexed(uint32_t index_count, uint32_t start_index, int32_t base_vertex) {
    record_draw({1, index_count, 1, start_index, base_vertex, 0});
}

void DeviceContext::draw_instanced(uint32_t vertex_count, uint32_t instance_count,
                                   uint32_t start_vertex, uint32_t start_instance) {
    record_draw({0, vertex_count, instance_count, start_vertex, 0, start_instance});
}

void DeviceContext::draw_indexed_instanced(uint32_t index_count, uint32_t instance_count,
                                           uint32_t start_index, int32_t base_vertex,
                                           uint32_t start_instance) {
    record_draw({1, index_count, instance_count, start_index, base_vertex, start_instance});
}

void DeviceContext::dispatch(uint32_t x, uint32_t y, uint32_t z) {
    Entry entry(*this);
    constexpr uint32_t most = 65535;
    // The limit is tested before the zero case, so (0, 70000, 1) is reported and (0, 1, 1) is
    // silently dropped as empty work.
    if (x > most || y > most || z > most) {
        report("dispatch: at most 65535 groups in each dimension (%u, %u, %u)", x, y, z);
        return;
    }
    if (!x || !y || !z)
        return;
    auto& record = stream_.append<DispatchRecord>(Command::dispatch);
    record.groups[0] = x;
    record.groups[1] = y;
    record.groups[2] = z;
}

void DeviceContext::generate_mips(ShaderResourceView* view) {
    Entry entry(*this);
    // ours lets null through, so it is tested separately: there is no slot to empty here.
    if (!ours(view) || !view) {
        report("generate_mips: a view of this device");
        return;
    }
    const Texture2DDesc& desc = view->resource().texture_2d_desc();
    // Repeats at use the conditions texture_2d_fault set at creation, as a view may also belong to
    // a texture made without generate_mips.
    if (view->resource().get_type() != ResourceDimension::texture_2d ||
        !(desc.BindFlags & bind::render_target) ||
        !(desc.MiscFlags & resource_misc::generate_mips)) {
        report("generate_mips: a 2D texture made as a render target with generate_mips");
        return;
    }
    stream_.append<GenerateMipsRecord>(Command::generate_mips).view = view;
    stream_.hold(view);
}

void DeviceContext::execute_command_list(CommandList* list, bool restore_state) {
    Entry entry(*this);
    // Only the immediate context plays lists, so a list cannot be nested inside a deferred
    // recording by this call.
    if (!list || list->device_ != device_ || type_ != ContextType::immediate) {
        report("execute_command_list: a list of this device, on the immediate context");
        return;
    }
    // A list the back end recorded ahead is played by reference and must be held until this stream
    // is cleared. Otherwise its records are added to this stream. The list keeps its own stream in
    // both cases, so it can be executed again.
    if (list->backend()) {
        stream_.append<ExecuteCommandListRecord>(Command::execute_command_list).list = list;
        stream_.hold(list);
    } else {
        stream_.append_stream(list->stream());
    }
    // From here on the list's queries wait in this stream, so get_data must submit before asking
    // for their fences.
    mark_queries(list->stream(), true);
    // Without restore the context ends the list in the default state, as the platform does.
    if (!restore_state)
        stream_.append<ClearStateRecord>(Command::clear_state);
}

HResult DeviceContext::finish_command_list(bool, CommandList** out) {
    Entry entry(*this);
    if (out)
        *out = nullptr;
    if (type_ != ContextType::deferred)
        return dxgi_error_invalid_call;
    if (!out)
        return e_invalid_arg;
    auto* list = new CommandList(device_);
    // The recording moves to the list, which leaves this stream empty. Only then may it be given
    // kept memory for the next recording.
    list->stream_.take(stream_);
    device_->reuse_stream_memory(stream_);
    // The result may be null, in which case execute_command_list falls back to adding the records.
    // The list's stream is needed either way, for its queries and the objects it holds.
    list->backend_.reset(device_->backend().record_list(list->stream_));
    // The versions belong to the recording that has just left. The next one has to discard a
    // buffer again before it may map it with no-overwrite.
    versions_.clear();
    *out = list;
    return s_ok;
}

// Hands the recorded work to the back end and starts a new recording. The caller must already have
// the Entry.
void DeviceContext::submit() {
    if (stream_.empty())
        return;
    device_->backend().execute(stream_);
    // Must come before the clear: it walks the records, and the stream's references may be the
    // last ones keeping the queries alive.
    mark_queries(stream_, false);
    stream_.clear();
    versions_.clear();
}

// Sets or clears the waiting mark of each query ended in the stream. Lists played by reference are
// followed into their own streams, since their queries do not appear in this one; lists added by
// copying are met as ordinary records.
void DeviceContext::mark_queries(const CommandStream& stream, bool recorded) {
    for (const CommandRecord* record = stream.first(); record; record = stream.next(record)) {
        if (record->command == Command::end_query)
            CommandStream::payload<EndQueryRecord>(record).query->recorded = recorded;
        else if (record->command == Command::execute_command_list)
            mark_queries(CommandStream::payload<ExecuteCommandListRecord>(record).list->stream(),
                         recorded);
    }
}

CommandList::CommandList(Device* device) : device_(device) {
    device_->add_ref();
}

CommandList::~CommandList() {
    // The order matters. The stream is emptied first because only an emptied stream may give its
    // memory to the device, and the device is released last among these because it receives that
    // memory and this may be its last reference.
    stream_.clear();
    device_->keep_stream_memory(stream_);
    device_->release();
}

} // namespace korvalin::d3d11
