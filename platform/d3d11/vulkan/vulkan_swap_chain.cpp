/*
 * Brings a rendered back buffer to a window through a Vulkan swapchain or, where no surface can be
 * used, to numbered PNG files if a frame folder is set. present() picks the path: make_surface()
 * and show() serve the window, write_frame() and pace_headless() the headless case. The values
 * that submissions return tie the steps together, telling when a semaphore or a headless slot may
 * be used again. A change of size, format or sync does not rebuild the swapchain at once; the next
 * show() finds it and calls make_swapchain().
 */
#include "platform/d3d11/formats.h"
#include "platform/d3d11/messages.h"
#include "platform/d3d11/vulkan/vulkan_backend.h"
#include "platform/window/window_layer.h"

#include <SDL.h>
#include <SDL_vulkan.h>
#include <stb_image_write.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace korvalin::d3d11::vulkan {

namespace {

// Numbers the chains from 0, so that the frame files of two chains in one folder keep apart.
std::atomic<uint32_t> swap_chain_serials{0};

bool srgb(Format format) {
    const FormatInfo* info = format_info(format);
    return info && (info->flags & format_flag::srgb);
}

bool blue_first(Format format) {
    return format == Format::b8g8r8a8_unorm || format == Format::b8g8r8a8_unorm_srgb;
}

} // namespace

SwapChain::SwapChain(Device& device, const SwapChainDesc& desc)
    : device_(device), desc_(desc), serial_(swap_chain_serials.fetch_add(1)) {}

// The swapchain must go before the surface it was made on. drop_swapchain() also waits for the
// queue, so no present is still using either.
SwapChain::~SwapChain() {
    drop_swapchain();
    if (surface_)
        vkDestroySurfaceKHR(device_.instance().instance, surface_, nullptr);
}

bool SwapChain::occluded() {
    window::SurfaceState surface;
    return window::surface_state(desc_.OutputWindow, surface) && surface.hidden;
}

// back_buffer must be a Resource of this backend, as the cast is unchecked. A hidden window
// returns before frame_ is raised, so occluded presents use up no file number.
HResult SwapChain::present(BackendResource* back_buffer, uint32_t sync_interval) {
    if (occluded())
        return dxgi_status_occluded;
    auto& buffer = *static_cast<Resource*>(back_buffer);
    window::SurfaceState surface;
    window::surface_state(desc_.OutputWindow, surface);
    ++frame_;
    // make_surface() stands last, so it is tried just when there is a window, the surfaces flag is
    // set and no earlier try failed. Otherwise the frame falls through to the headless path.
    if (surface.sdl_window && device_.instance().surfaces && !surface_failed_ && make_surface())
        return show(buffer, sync_interval);
    // A buffer that no command has written was never drawn: it shows nothing worth a file. The
    // folder is settled at the first present all the same, so that a bad one is said at start.
    if (frame_folder_ready() && buffer.written.load(std::memory_order_relaxed))
        write_frame(buffer);
    return pace_headless() ? s_ok : dxgi_error_device_removed;
}

// Each slot keeps the value submitted at one present and is waited on when the ring comes round to
// it. With a headless_latency of 3, say, the fourth present waits for the work submitted up to the
// first.
bool SwapChain::pace_headless() {
    // Nothing else holds a headless caller back: without this, frames would queue ahead of a
    // slow rasteriser without bound, with their memory, and the end would wait for all of them.
    uint64_t& slot = headless_values_[next_headless_];
    next_headless_ = (next_headless_ + 1) % headless_latency;
    if (!device_.wait(slot))
        return false;
    std::lock_guard guard(device_.queue_lock());
    slot = device_.submitted();
    return true;
}

// While the variable is unset or empty the state stays unchecked, and the next headless present
// reads it again. Ready and refused are final, so a bad folder is reported once.
bool SwapChain::frame_folder_ready() {
    if (frame_folder_ == FrameFolder::unchecked) {
        const char* folder = std::getenv("KORVALIN_FRAME_DIR");
        if (!folder || !folder[0])
            return false;
        frame_dir_ = folder;
        std::error_code error;
        std::filesystem::create_directories(frame_dir_, error);
        if (error || !std::filesystem::is_directory(frame_dir_)) {
            report("present: cannot make the frame folder %s (%s); no frame is written",
                   frame_dir_.c_str(), error ? error.message().c_str() : "not a folder");
            frame_folder_ = FrameFolder::refused;
        } else {
            frame_folder_ = FrameFolder::ready;
        }
    }
    return frame_folder_ == FrameFolder::ready;
}

// Takes over the format alone, because show() gets its sizes from the surface and the buffer. The
// swapchain is left as it is until stale_ makes the next show() rebuild it.
HResult SwapChain::resize_buffers(uint32_t, uint32_t, uint32_t, Format format, uint32_t) {
    desc_.BufferDesc.Format = format;
    stale_ = true;
    return s_ok;
}

HResult SwapChain::resize_target(const ModeDesc&) {
    // The window layer sizes the window on its own thread; the buffers follow when asked.
    return s_ok;
}

HResult SwapChain::set_fullscreen_state(bool, int32_t) {
    return s_ok;
}

// Leaves surface_ either usable or null. A failure lasts: present() tests surface_failed_ before
// calling here, so it is reported once and later frames go headless.
bool SwapChain::make_surface() {
    if (surface_)
        return true;
    window::SurfaceState surface;
    window::surface_state(desc_.OutputWindow, surface);
    VkBool32 supported = VK_FALSE;
    if (!SDL_Vulkan_CreateSurface(static_cast<SDL_Window*>(surface.sdl_window),
                                  device_.instance().instance, &surface_)) {
        report("present: no Vulkan surface for the window (%s); frames are not shown",
               SDL_GetError());
        surface_ = VK_NULL_HANDLE;
    } else if (vkGetPhysicalDeviceSurfaceSupportKHR(device_.physical(), device_.family(), surface_,
                                                    &supported) != VK_SUCCESS ||
               !supported) {
        report("present: the adapter cannot present to the window; frames are not shown");
        vkDestroySurfaceKHR(device_.instance().instance, surface_, nullptr);
        surface_ = VK_NULL_HANDLE;
    }
    surface_failed_ = !surface_;
    return surface_ != VK_NULL_HANDLE;
}

// The surface stays, so that make_swapchain() can build on it again. The images belong to the
// swapchain and go with it, so they are just forgotten here.
void SwapChain::drop_swapchain() {
    if (!swapchain_)
        return;
    // Every submission and every present that used an image or a semaphore of it is done
    // before they go: presents finish with the queue, not with the timeline.
    {
        std::lock_guard guard(device_.queue_lock());
        vkQueueWaitIdle(device_.queue());
    }
    VkDevice device = device_.handle();
    for (VkSemaphore semaphore : rendered_)
        vkDestroySemaphore(device, semaphore, nullptr);
    for (VkSemaphore semaphore : acquired_)
        vkDestroySemaphore(device, semaphore, nullptr);
    rendered_.clear();
    acquired_.clear();
    acquired_values_.clear();
    images_.clear();
    vkDestroySwapchainKHR(device, swapchain_, nullptr);
    swapchain_ = VK_NULL_HANDLE;
}

// The old swapchain goes first, because a surface carries one live swapchain at a time and no
// oldSwapchain is passed on. After a failure swapchain_ is null, so the next show() tries again.
// The size must be non-zero and within the surface's limits, which show() sees to.
bool SwapChain::make_swapchain(uint32_t width, uint32_t height, uint32_t sync_interval) {
    drop_swapchain();
    VkPhysicalDevice physical = device_.physical();
    VkSurfaceCapabilitiesKHR caps;
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, surface_, &caps);
    uint32_t count = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface_, &count, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(count);
    vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface_, &count, formats.data());
    if (formats.empty() || !(caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT))
        return false;
    // The buffer's values are copied as they are: a surface of the same encoding keeps them.
    bool want_srgb = srgb(desc_.BufferDesc.Format);
    // The first format is the fallback when no 8-bit one has the wanted encoding. Red or blue
    // first makes no difference, as the blit in show() matches channels by meaning, not by
    // position.
    VkSurfaceFormatKHR chosen = formats[0];
    for (const VkSurfaceFormatKHR& format : formats) {
        bool is_srgb =
            format.format == VK_FORMAT_B8G8R8A8_SRGB || format.format == VK_FORMAT_R8G8B8A8_SRGB;
        bool is_8bit = is_srgb || format.format == VK_FORMAT_B8G8R8A8_UNORM ||
                       format.format == VK_FORMAT_R8G8B8A8_UNORM;
        if (is_8bit && is_srgb == want_srgb) {
            chosen = format;
            break;
        }
    }
    count = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface_, &count, nullptr);
    std::vector<VkPresentModeKHR> modes(count);
    vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface_, &count, modes.data());
    // Vulkan surfaces must offer FIFO, so it needs no search. It also remains without sync if
    // neither immediate nor mailbox is there.
    VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
    vsync_ = sync_interval > 0;
    if (!vsync_) {
        for (VkPresentModeKHR wanted : {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR})
            if (std::find(modes.begin(), modes.end(), wanted) != modes.end()) {
                mode = wanted;
                break;
            }
    }
    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = surface_;
    // A maxImageCount of 0 means no upper limit, hence the test. A minimum of 1 with no limit
    // gives 2; a minimum and maximum of 3 give 3.
    info.minImageCount = std::max(2u, caps.minImageCount);
    if (caps.maxImageCount)
        info.minImageCount = std::min(info.minImageCount, caps.maxImageCount);
    info.imageFormat = chosen.format;
    info.imageColorSpace = chosen.colorSpace;
    info.imageExtent = {width, height};
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // Vulkan wants exactly one bit here. A value and its negative share just the lowest set bit,
    // so binary 1010 gives 0010, the first supported mode.
    if (!(caps.supportedCompositeAlpha & info.compositeAlpha))
        info.compositeAlpha = VkCompositeAlphaFlagBitsKHR(caps.supportedCompositeAlpha &
                                                          -caps.supportedCompositeAlpha);
    info.presentMode = mode;
    info.clipped = VK_TRUE;
    VkDevice device = device_.handle();
    if (vkCreateSwapchainKHR(device, &info, nullptr, &swapchain_) != VK_SUCCESS) {
        swapchain_ = VK_NULL_HANDLE;
        return false;
    }
    count = 0;
    vkGetSwapchainImagesKHR(device, swapchain_, &count, nullptr);
    images_.resize(count);
    vkGetSwapchainImagesKHR(device, swapchain_, &count, images_.data());
    VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    rendered_.resize(count);
    for (VkSemaphore& made : rendered_)
        vkCreateSemaphore(device, &semaphore, nullptr, &made);
    // The image index is unknown until the acquire returns, so these semaphores go round as a ring
    // instead of belonging to images. With 3 images there are 4 of them, and 3 in rendered_. A
    // value of 0 means that no submission has waited on the semaphore yet.
    acquired_.resize(count + 1);
    for (VkSemaphore& made : acquired_)
        vkCreateSemaphore(device, &semaphore, nullptr, &made);
    acquired_values_.assign(count + 1, 0);
    next_acquire_ = 0;
    swapchain_format_ = chosen.format;
    extent_ = {width, height};
    stale_ = false;
    return true;
}

// A frame that meets an outdated swapchain is dropped with s_ok, so the caller carries on and the
// next call rebuilds.
HResult SwapChain::show(Resource& buffer, uint32_t sync_interval) {
    VkSurfaceCapabilitiesKHR caps;
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device_.physical(), surface_, &caps) !=
        VK_SUCCESS) {
        // surface_failed_ stays false here, so the next present() makes a new surface.
        drop_swapchain();
        vkDestroySurfaceKHR(device_.instance().instance, surface_, nullptr);
        surface_ = VK_NULL_HANDLE;
        return s_ok;
    }
    VkExtent2D extent = caps.currentExtent;
    if (extent.width == 0xFFFFFFFF)
        extent = {
            std::clamp(buffer.desc.Width, caps.minImageExtent.width, caps.maxImageExtent.width),
            std::clamp(buffer.desc.Height, caps.minImageExtent.height, caps.maxImageExtent.height)};
    if (extent.width == 0 || extent.height == 0)
        return dxgi_status_occluded;
    // Sync counts as on or off, since it fixes the present mode: going from interval 1 to 2 keeps
    // the swapchain, from 1 to 0 rebuilds it.
    if (!swapchain_ || stale_ || extent.width != extent_.width || extent.height != extent_.height ||
        (sync_interval > 0) != vsync_) {
        if (!make_swapchain(extent.width, extent.height, sync_interval)) {
            report("present: the window's swapchain could not be made");
            return s_ok;
        }
    }
    uint32_t ring = next_acquire_;
    next_acquire_ = (next_acquire_ + 1) % uint32_t(acquired_.size());
    // A semaphore may go to a new acquire once the submission that last waited on it is done.
    if (!device_.wait(acquired_values_[ring]))
        return dxgi_error_device_removed;
    uint32_t index = 0;
    VkResult acquired = vkAcquireNextImageKHR(device_.handle(), swapchain_, UINT64_MAX,
                                              acquired_[ring], VK_NULL_HANDLE, &index);
    // Nothing was acquired and the semaphore was not signalled, so its slot stays usable with the
    // old value. A suboptimal result does bring an image and a signal, so it must go on to the
    // submission that waits for it.
    if (acquired == VK_ERROR_OUT_OF_DATE_KHR) {
        stale_ = true;
        return s_ok;
    }
    if (acquired != VK_SUCCESS && acquired != VK_SUBOPTIMAL_KHR)
        return s_ok;

    VkCommandBuffer commands = device_.begin_commands();
    VkImageSubresourceRange colour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    auto transition = [&](VkImageLayout from, VkImageLayout to, VkPipelineStageFlags2 source,
                          VkAccessFlags2 source_access, VkPipelineStageFlags2 destination,
                          VkAccessFlags2 destination_access) {
        Device::image_barrier(commands, images_[index], colour, from, to, source, source_access,
                              destination, destination_access);
    };
    // The old contents may be thrown away, as the blit covers the whole image. The source stage
    // equals the stage at which the submission waits for acquired_[ring], which keeps the
    // transition from starting before the image is free.
    transition(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
               VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {int32_t(buffer.desc.Width), int32_t(buffer.desc.Height), 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstOffsets[1] = {int32_t(extent_.width), int32_t(extent_.height), 1};
    bool same_size = buffer.desc.Width == extent_.width && buffer.desc.Height == extent_.height;
    vkCmdBlitImage(commands, buffer.image, VK_IMAGE_LAYOUT_GENERAL, images_[index],
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit,
                   same_size ? VK_FILTER_NEAREST : VK_FILTER_LINEAR);
    transition(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
               VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
               VK_PIPELINE_STAGE_2_NONE, 0);
    uint64_t value = device_.submit_commands(
        commands, acquired_[ring], VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, rendered_[index]);
    acquired_values_[ring] = value;
    buffer.last_use = value;

    // rendered_ goes by image, not by ring slot: when an image is acquired again, its earlier
    // present is done with the semaphore.
    VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &rendered_[index];
    present.swapchainCount = 1;
    present.pSwapchains = &swapchain_;
    present.pImageIndices = &index;
    VkResult shown;
    {
        std::lock_guard guard(device_.queue_lock());
        shown = vkQueuePresentKHR(device_.queue(), &present);
    }
    if (shown == VK_ERROR_OUT_OF_DATE_KHR || shown == VK_SUBOPTIMAL_KHR)
        stale_ = true;
    else if (shown == VK_ERROR_DEVICE_LOST)
        device_.lost();
    return s_ok;
}

// Waits for the GPU, so each written frame stalls the caller. The pixels must take 4 bytes each,
// as the size assumes: 1920 by 1080 needs 8,294,400 bytes.
void SwapChain::write_frame(Resource& buffer) {
    uint32_t width = buffer.desc.Width, height = buffer.desc.Height;
    VkBuffer pixels = VK_NULL_HANDLE;
    Memory memory;
    uint8_t* mapped = nullptr;
    if (!device_.make_host_buffer(VkDeviceSize(width) * height * 4,
                                  VK_BUFFER_USAGE_TRANSFER_DST_BIT, pixels, memory, mapped))
        return;
    VkCommandBuffer commands = device_.begin_commands();
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(commands, buffer.image, VK_IMAGE_LAYOUT_GENERAL, pixels, 1, &copy);
    uint64_t value = device_.submit_commands(commands);
    buffer.last_use = value;
    if (device_.wait(value)) {
        // What a window would show: the surface is opaque, whatever alpha the frame left.
        bool swap = blue_first(buffer.desc.Format);
        for (size_t i = 0; i < size_t(width) * height; ++i) {
            if (swap)
                std::swap(mapped[i * 4], mapped[i * 4 + 2]);
            mapped[i * 4 + 3] = 255;
        }
        char name[64];
        // Serial 0 and frame 12 give /frame_0_000012.png.
        std::snprintf(name, sizeof name, "/frame_%u_%06u.png", serial_, frame_);
        std::string path = frame_dir_ + name;
        errno = 0;
        if (!stbi_write_png(path.c_str(), int(width), int(height), 4, mapped, int(width * 4)))
            report("present: could not write %s (%s)", path.c_str(),
                   errno ? std::strerror(errno) : "the image could not be encoded");
    }
    // Runs after a failed wait too: the buffer and its memory are handed over with the value of
    // the submission that uses them.
    device_.retire(value, VK_NULL_HANDLE, pixels, memory);
}

} // namespace korvalin::d3d11::vulkan
