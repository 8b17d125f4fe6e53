// Renderings, clears and hazards of the stream the Vulkan back end is translating. Barriers are
// global but placed only where a touched resource needs one: a resource read or written after
// a write, or written after a read, since the last barrier. Every barrier starts a new epoch,
// and each resource remembers the epochs of its last read and write, so the check is two
// comparisons a touch. A rendering stays open across draws into the same targets; its
// attachments are written by it as one command, in rasterisation order.
#include "platform/d3d11/formats.h"
#include "platform/d3d11/messages.h"
#include "platform/d3d11/resources.h"
#include "platform/d3d11/vulkan/vulkan_backend.h"

#include <algorithm>

namespace korvalin::d3d11::vulkan {

namespace {

Resource& backend_of(d3d11::Resource& resource) {
    return *static_cast<Resource*>(resource.backend());
}

// The clear's colour as the view's kind of values: the platform converts it.
VkClearValue colour_value(const ClearRenderTargetViewRecord& clear, Format format) {
    VkClearValue value{};
    const FormatInfo* kind = format_info(format);
    for (int c = 0; c < 4; ++c) {
        if (kind->flags & format_flag::unsigned_integer)
            value.color.uint32[c] = uint32_t(std::max(0.0f, clear.color[c]));
        else if (kind->flags & format_flag::signed_integer)
            value.color.int32[c] = int32_t(clear.color[c]);
        else
            value.color.float32[c] = clear.color[c];
    }
    return value;
}

VkImageAspectFlags depth_aspects(const ClearDepthStencilViewRecord& clear, const Resource& image) {
    VkImageAspectFlags aspects = aspects_of(image.format);
    VkImageAspectFlags cleared = 0;
    if (clear.flags & clear::depth)
        cleared |= aspects & VK_IMAGE_ASPECT_DEPTH_BIT;
    if (clear.flags & clear::stencil)
        cleared |= aspects & VK_IMAGE_ASPECT_STENCIL_BIT;
    return cleared;
}

} // namespace

void Recorder::touch(Resource& resource, bool write) {
    touches_.push_back({&resource, write});
    if (resource.listed[slot_] != stream_) {
        resource.listed[slot_] = stream_;
        outputs.used.push_back(&resource);
    }
}

bool Recorder::barrier_needed() const {
    return std::any_of(touches_.begin(), touches_.end(), [&](const Touch& touch) {
        return touch.resource->write_epoch[slot_] == epoch_ ||
               (touch.write && touch.resource->read_epoch[slot_] == epoch_);
    });
}

void Recorder::settle() {
    if (barrier_needed()) {
        Device::barrier(commands_);
        ++epoch_;
    }
    for (const Touch& touch : touches_)
        (touch.write ? write_epoch(*touch.resource) : read_epoch(*touch.resource)) = epoch_;
    touches_.clear();
}

void Recorder::end_rendering() {
    if (!rendering_.open)
        return;
    vkCmdEndRendering(commands_);
    rendering_ = OpenRendering{};
}

bool Recorder::defer_clear(const CommandRecord* record) {
    WaitingClear waiting{record, nullptr, VK_NULL_HANDLE, 0, {}};
    if (record->command == Command::clear_render_target_view) {
        const auto& clear = CommandStream::payload<ClearRenderTargetViewRecord>(record);
        const RenderTargetViewDesc& desc = clear.view->desc();
        // A rendering draws into one slice: volumes and several slices are cleared at once.
        if (desc.ViewDimension == RtvDimension::texture_3d || desc.ArraySize != 1)
            return false;
        Resource& image = backend_of(clear.view->resource());
        waiting.resource = &image;
        waiting.view = image.view(desc.Format, desc.MipSlice, desc.FirstArraySlice, 1);
        waiting.aspects = VK_IMAGE_ASPECT_COLOR_BIT;
        waiting.value = colour_value(clear, desc.Format);
    } else {
        const auto& clear = CommandStream::payload<ClearDepthStencilViewRecord>(record);
        const DepthStencilViewDesc& desc = clear.view->desc();
        Resource& image = backend_of(clear.view->resource());
        if (std::max(1u, desc.ArraySize) != 1 || !image.image)
            return false;
        waiting.resource = &image;
        waiting.view = image.view(desc.Format, desc.MipSlice, desc.FirstArraySlice, 1);
        waiting.aspects = depth_aspects(clear, image);
        waiting.value.depthStencil = {clear.depth, clear.stencil};
        if (!waiting.aspects) {
            outputs.used.push_back(&image);
            return true; // nothing of the image is cleared
        }
    }
    if (!waiting.view)
        return false;
    // A second clear of the same image waits only once the first is done.
    if (std::any_of(clears_.begin(), clears_.end(),
                    [&](const WaitingClear& other) { return other.resource == waiting.resource; }))
        flush_clears();
    outputs.used.push_back(waiting.resource);
    clears_.push_back(waiting);
    return true;
}

bool Recorder::take_clear(VkImageView view, VkImageAspectFlags& aspects, VkClearValue& value) {
    for (auto it = clears_.begin(); it != clears_.end(); ++it)
        if (it->view == view) {
            aspects = it->aspects;
            value = it->value;
            // The image is written by the rendering that takes the clear.
            clears_.erase(it);
            return true;
        }
    return false;
}

void Recorder::flush_clears(const VkImageView* kept, uint32_t kept_count) {
    auto is_kept = [&](const WaitingClear& waiting) {
        return std::find(kept, kept + kept_count, waiting.view) != kept + kept_count;
    };
    if (std::all_of(clears_.begin(), clears_.end(), is_kept))
        return;
    // The clears go before the command that flushes them: its touches wait until they are done,
    // so that it sees what they write.
    std::swap(touches_, held_touches_);
    for (const WaitingClear& waiting : clears_)
        if (!is_kept(waiting)) {
            touch(*waiting.resource, true);
            waiting.resource->written.store(true, std::memory_order_relaxed);
        }
    settle();
    for (const WaitingClear& waiting : clears_)
        if (!is_kept(waiting))
            clear_now(waiting.record);
    std::erase_if(clears_, [&](const WaitingClear& waiting) { return !is_kept(waiting); });
    std::swap(touches_, held_touches_);
}

void Recorder::clear_now(const CommandRecord* record) {
    if (record->command == Command::clear_depth_stencil_view) {
        const auto& clear = CommandStream::payload<ClearDepthStencilViewRecord>(record);
        const DepthStencilViewDesc& view = clear.view->desc();
        Resource& target = backend_of(clear.view->resource());
        VkImageAspectFlags cleared = depth_aspects(clear, target);
        if (!cleared || !target.image)
            return;
        VkClearDepthStencilValue value{clear.depth, clear.stencil};
        VkImageSubresourceRange range{cleared, view.MipSlice, 1, view.FirstArraySlice,
                                      view.ArraySize};
        vkCmdClearDepthStencilImage(commands_, target.image, VK_IMAGE_LAYOUT_GENERAL, &value, 1,
                                    &range);
        return;
    }
    const auto& clear = CommandStream::payload<ClearRenderTargetViewRecord>(record);
    const RenderTargetViewDesc& view_desc = clear.view->desc();
    Resource& target = backend_of(clear.view->resource());
    if (view_desc.ViewDimension == RtvDimension::texture_3d) {
        // A volume's view covers its depth slices: the colour goes to the whole level.
        VkClearColorValue value{};
        for (int c = 0; c < 4; ++c)
            value.float32[c] = clear.color[c];
        VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, view_desc.MipSlice, 1, 0, 1};
        vkCmdClearColorImage(commands_, target.image, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &range);
        return;
    }
    VkImageView view = target.view(view_desc.Format, view_desc.MipSlice, view_desc.FirstArraySlice,
                                   view_desc.ArraySize);
    if (!view) {
        report("clear_render_target_view: the view could not be made");
        return;
    }
    VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    attachment.imageView = view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.clearValue = colour_value(clear, view_desc.Format);
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea.extent = {std::max(1u, target.desc.Width >> view_desc.MipSlice),
                                   std::max(1u, target.desc.Height >> view_desc.MipSlice)};
    rendering.layerCount = view_desc.ArraySize;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    vkCmdBeginRendering(commands_, &rendering);
    vkCmdEndRendering(commands_);
}

} // namespace korvalin::d3d11::vulkan
