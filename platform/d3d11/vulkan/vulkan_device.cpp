/*
 * Carries out the device's side of D3D11 on Vulkan: makes textures and buffers, records copies,
 * updates and clears, and submits them to one queue. Uploads and first layout changes gather in
 * setup_, which the next submission runs ahead of its own commands. Each submission signals the
 * next value of a timeline semaphore; resources, buffer versions and upload chunks are stamped
 * with that value, and maps, discards and destruction compare it with what the GPU has completed.
 * New images are moved to the general layout, and the copies here use them in it. lock_ guards
 * setup_, submitted_ and retired_.
 */
#include "platform/d3d11/device_context.h"
#include "platform/d3d11/formats.h"
#include "platform/d3d11/messages.h"
#include "platform/d3d11/resources.h"
#include "platform/d3d11/vulkan/vulkan_backend.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace korvalin::d3d11::vulkan {

namespace {

// Render and depth targets from this size up get memory of their own.
constexpr VkDeviceSize large_target_bytes = VkDeviceSize(8) << 20;

// Vulkan's sample count bits have the count itself as their value, so 4 samples is the bit 4. A
// count that is not a power of two names no single bit; create_texture_2d tests the result against
// the sample counts the adapter offers.
VkSampleCountFlagBits sample_bits(uint32_t count) {
    return VkSampleCountFlagBits(count);
}

// Buffer offsets of copies must be multiples of the texel block's size and of 4.
VkDeviceSize place_alignment(Format format) {
    // A 96-bit texel has 12 bytes, and 48 is a multiple of both 12 and 16. For texels and blocks
    // of 1, 2, 4, 8 or 16 bytes, 16 is enough.
    return bits_per_pixel(format) == 96 ? 48 : 16;
}

VkImageSubresourceLayers layers_of(const Resource& resource, uint32_t subresource) {
    return {aspects_of(resource.format), resource.mip_of(subresource),
            resource.slice_of(subresource), 1};
}

// Buffer-image copy of a region of one subresource, the buffer side being a staging resource's
// place (or a packed upload when place is null).
VkBufferImageCopy buffer_copy(const Resource& image, uint32_t subresource, VkDeviceSize offset,
                              uint32_t row_texels, VkOffset3D at, VkExtent3D extent) {
    VkBufferImageCopy copy{};
    copy.bufferOffset = offset;
    // Counted in texels, not bytes. Zero tells Vulkan that rows are as tight as the copied extent,
    // which is what packed uploads pass.
    copy.bufferRowLength = row_texels;
    copy.imageSubresource = layers_of(image, subresource);
    copy.imageOffset = at;
    copy.imageExtent = extent;
    return copy;
}

// Where each subresource of the description sits when they are packed one after another into
// a buffer, rows tight; size receives the bytes the buffer needs.
std::vector<SubresourcePlace> pack_subresources(const Texture2DDesc& desc, VkDeviceSize& size) {
    std::vector<SubresourcePlace> places;
    VkDeviceSize alignment = place_alignment(desc.Format);
    size = 0;
    // Mips run fastest, then array slices, so i is the D3D11 subresource number. For a 5x5 texture
    // of 4-byte texels with 3 mips and 16-byte alignment, mip 0 takes 100 bytes at 0, mip 1 (2x2)
    // 16 bytes at 112 and mip 2 (1x1) 4 bytes at 128, so size ends as 132.
    for (uint32_t i = 0; i < desc.MipLevels * desc.ArraySize; ++i) {
        uint32_t mip = i % desc.MipLevels;
        uint32_t width = std::max(1u, desc.Width >> mip);
        uint32_t height = std::max(1u, desc.Height >> mip);
        size = (size + alignment - 1) / alignment * alignment;
        // Width and height are in texels, while rows and row_pitch describe the data as stored;
        // for block-compressed formats a stored row is a row of blocks.
        places.push_back(
            {size, row_bytes(desc.Format, width), row_count(desc.Format, height), width, height});
        size += VkDeviceSize(places.back().row_pitch) * places.back().rows;
    }
    return places;
}

// Copies the caller's initial data, row by row, into the packed places of a mapped buffer.
void copy_initial_data(uint8_t* mapped, const std::vector<SubresourcePlace>& places,
                       const SubresourceData* initial) {
    // initial needs one element for each place. The caller's pitch may be wider than a packed row:
    // only row_pitch bytes of each source row are read, and the padding after them is skipped.
    for (size_t i = 0; i < places.size(); ++i)
        for (uint32_t row = 0; row < places[i].rows; ++row)
            std::memcpy(mapped + places[i].offset + VkDeviceSize(row) * places[i].row_pitch,
                        static_cast<const uint8_t*>(initial[i].pSysMem) +
                            size_t(row) * initial[i].SysMemPitch,
                        places[i].row_pitch);
}

// The edge of a block in texels, by which copies divide x and y. The format must be one
// format_info knows, since its result is used without a test.
uint32_t texel_block(Format format) {
    return (format_info(format)->flags & format_flag::block_compressed) ? 4 : 1;
}

} // namespace

Resource::Resource(Device& owner, const Texture2DDesc& description)
    : device(owner), desc(description) {}

// Destroys nothing itself: each handle goes to Device::retire with the timeline value the GPU must
// reach first. That makes it fit for failed creations as well, where only some of the handles were
// made.
Resource::~Resource() {
    std::vector<VkImageView> made;
    for (auto& [key, view] : views)
        made.push_back(view);
    // A buffer view goes no later than its buffer: the views first, once the GPU is past every
    // version, and the versions then too.
    uint64_t latest = last_use;
    // A version that stopped being current carries a last use of its own, which may be later or
    // earlier than the resource's, so the views must wait for the largest of them all.
    for (auto& version : versions)
        latest = std::max(latest, version->last_use.load());
    if (!buffer_views.empty()) {
        std::vector<VkBufferView> buffer_made;
        for (auto& [key, view] : buffer_views)
            buffer_made.push_back(view);
        device.retire(latest, VK_NULL_HANDLE, VK_NULL_HANDLE, {}, {}, buffer_made);
    }
    if (current) {
        // A dynamic resource's buffers belong to its version blocks, which are retired one by one
        // below. With buffer left set, the last retire could hand over the same handle a second
        // time.
        buffer = VK_NULL_HANDLE;
        for (VersionBlock& block : version_blocks) {
            uint64_t value = last_use;
            // The versions of a block share one buffer and one piece of memory, so the block can
            // go only when the GPU is past the version used last. With uses at 3, 9 and 5, it
            // waits for 9.
            for (uint32_t v = 0; v < block.count; ++v)
                value = std::max(value, block.versions[v].last_use.load());
            device.retire(buffer_views.empty() ? value : latest, VK_NULL_HANDLE,
                          block.versions[0].buffer, block.memory);
        }
    }
    device.retire(buffer_views.empty() ? last_use : latest, image, buffer, memory, made);
}

// Makes a view of one mip level on first request and keeps it in views until the resource goes, so
// callers must not destroy it. Null means Vulkan refused; that result is not kept, and the next
// call tries again.
VkImageView Resource::view(Format view_format, uint32_t mip, uint32_t first_slice,
                           uint32_t slices) {
    // Eight bits of format, eight of mip, 24 of first slice and the slice count above them. Format
    // value 28, mip 2, first slice 3 and one slice give 0x1000003021C. A field outgrowing its bits
    // would run into the next one and mix up views.
    uint64_t key = uint64_t(view_format) | uint64_t(mip) << 8 | uint64_t(first_slice) << 16 |
                   uint64_t(slices) << 40;
    // Held across the creation too, so that two threads asking for the same view end up sharing
    // one.
    std::lock_guard guard(device.views_lock());
    if (auto it = views.find(key); it != views.end())
        return it->second;
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = image;
    info.viewType = slices > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    info.format = vulkan_format(view_format);
    info.subresourceRange = {aspects_of(info.format), mip, 1, first_slice, slices};
    VkImageView made = VK_NULL_HANDLE;
    if (vkCreateImageView(device.handle(), &info, nullptr, &made) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    views.emplace(key, made);
    return made;
}

Device::Device(Instance* instance, VkPhysicalDevice physical, VkDevice device, uint32_t family)
    : instance_(instance), physical_(physical), device_(device), family_(family) {
    vkGetDeviceQueue(device_, family_, 0, &queue_);
    vkGetPhysicalDeviceMemoryProperties(physical_, &memory_properties_);
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(physical_, &properties);
    // The adapter limits how many separate memory allocations may exist at once, so the block
    // allocator is told that number.
    blocks_ = std::make_unique<MemoryBlocks>(device_, memory_properties_,
                                             properties.limits.maxMemoryAllocationCount);
    // Versions of a dynamic buffer are placed at multiples of this inside a shared buffer, and a
    // constant buffer may be bound at any of them. An adapter asking for 64 gives 64; one asking
    // for 4 gives 16.
    version_alignment_ =
        std::max<VkDeviceSize>(16, properties.limits.minUniformBufferOffsetAlignment);
    const VkPhysicalDeviceLimits& limits = properties.limits;
    interface_limits_.vertex_inputs =
        std::min(interface_limits_.vertex_inputs, limits.maxVertexInputAttributes);
    // A location holds four components, so the adapter's component limits are divided by 4: 128
    // components are 32 locations. The smaller of the two stages' limits counts, because what one
    // stage writes the next has to read.
    interface_limits_.stage_locations =
        std::min({interface_limits_.stage_locations, limits.maxVertexOutputComponents / 4,
                  limits.maxFragmentInputComponents / 4});
    interface_limits_.colour_outputs =
        std::min({interface_limits_.colour_outputs, limits.maxFragmentOutputAttachments,
                  limits.maxColorAttachments});
    // The counter starts at zero and the first submission signals 1, which leaves the value 0 free
    // to mean "never used by the GPU".
    VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    semaphore.pNext = &type;
    vkCreateSemaphore(device_, &semaphore, nullptr, &timeline_);
    // Needs timeline_ to exist already: the pools start a thread that waits on it.
    pools_ = std::make_unique<CommandPools>(device_, family_, timeline_);
    for (uint32_t slot = 0; slot < recorder_slots; ++slot)
        slots_[slot].recorder = std::make_unique<Recorder>(*this, slot);
}

// Takes the device down in dependency order: send what is pending, wait until the GPU is idle,
// destroy retired objects, then the pools, chunks and drawing objects, then the memory under them,
// and the device last. Objects made from the device must be gone by then.
Device::~Device() {
    bool pending;
    {
        // Only the test is made under the lock. begin_commands and submit_commands take lock_
        // themselves, so it has to be released before they are called.
        std::lock_guard guard(lock_);
        pending = setup_ != VK_NULL_HANDLE;
    }
    // Set-up work nobody sent yet goes now, so that everything it names can go with the rest.
    if (pending)
        submit_commands(begin_commands());
    vkDeviceWaitIdle(device_);
    placeholder_image_.reset();
    {
        std::lock_guard guard(lock_);
        // Zero lets collect_locked destroy an entry whatever the semaphore says. After a lost
        // device the counter may never reach the recorded values, yet the objects still have to go
        // before vkDestroyDevice.
        for (Retired& retired : retired_)
            retired.value = 0;
        collect_locked();
    }
    // Command buffers hold the pipelines they bound: they go first.
    pools_.reset();
    for (UploadChunk& chunk : free_list_chunks_) {
        vkDestroyBuffer(device_, chunk.buffer, nullptr);
        blocks_->free(chunk.memory);
    }
    for (UploadChunk& chunk : free_chunks_) {
        vkDestroyBuffer(device_, chunk.buffer, nullptr);
        blocks_->free(chunk.memory);
    }
    for (auto& [value, pool] : free_pools_)
        vkDestroyDescriptorPool(device_, pool, nullptr);
    destroy_drawing();
    // After the buffers and images placed in the blocks have been destroyed. The timeline
    // semaphore can go next, since resetting pools_ above has joined the thread that waits on it.
    blocks_->release_all();
    vkDestroySemaphore(device_, timeline_, nullptr);
    vkDestroyDevice(device_, nullptr);
    release_instance(instance_);
}

// Takes the first allowed type that has the required and the preferred flags, or else the first
// with the required ones alone. If type 1 is visible and coherent and type 2 is cached too, asking
// for cached returns 2, but returns 1 when allowed leaves out bit 2. ~0u means that no type fits,
// which callers must test.
uint32_t Device::memory_type(uint32_t allowed, VkMemoryPropertyFlags required,
                             VkMemoryPropertyFlags preferred) const {
    uint32_t fallback = ~0u;
    for (uint32_t i = 0; i < memory_properties_.memoryTypeCount; ++i) {
        VkMemoryPropertyFlags flags = memory_properties_.memoryTypes[i].propertyFlags;
        if (!(allowed & (1u << i)) || (flags & required) != required)
            continue;
        if ((flags & preferred) == preferred)
            return i;
        if (fallback == ~0u)
            fallback = i;
    }
    return fallback;
}

// Makes a buffer the CPU can write and read through mapped for as long as the memory lives.
// Coherent memory is required, so no flush or invalidate is needed anywhere; cached memory is
// preferred. Either all three outputs are set or, on failure, all three are empty.
bool Device::make_host_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer& buffer,
                              Memory& memory, uint8_t*& mapped) {
    buffer = VK_NULL_HANDLE;
    memory = {};
    mapped = nullptr;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Vulkan forbids buffers of size zero, so an empty request still gets 4 bytes.
    info.size = std::max<VkDeviceSize>(size, 4);
    info.usage = usage;
    if (vkCreateBuffer(device_, &info, nullptr, &buffer) != VK_SUCCESS)
        return false;
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(device_, buffer, &needs);
    uint32_t type =
        memory_type(needs.memoryTypeBits,
                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                    VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    // The tests run left to right: no allocation is tried without a type and no bind without
    // memory. After the first two failures memory may still be empty when it reaches
    // blocks_->free, so free has to accept an empty one.
    if (type == ~0u || !blocks_->allocate(needs, type, false, false, memory) ||
        vkBindBufferMemory(device_, buffer, memory.memory, memory.offset) != VK_SUCCESS) {
        vkDestroyBuffer(device_, buffer, nullptr);
        blocks_->free(memory);
        buffer = VK_NULL_HANDLE;
        memory = {};
        return false;
    }
    mapped = memory.mapped;
    return true;
}

// Device-local memory is only preferred, so an adapter without a fitting type of that kind falls
// back to another allowed one. On failure memory is left empty and the buffer stays with the
// caller, whose Resource retires it.
bool Device::bind_buffer_memory(VkBuffer buffer, Memory& memory) {
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(device_, buffer, &needs);
    uint32_t type = memory_type(needs.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type == ~0u || !blocks_->allocate(needs, type, false, false, memory))
        return false;
    if (vkBindBufferMemory(device_, buffer, memory.memory, memory.offset) == VK_SUCCESS)
        return true;
    blocks_->free(memory);
    memory = {};
    return false;
}

// Hands objects over for destruction once the timeline reaches value; null handles and empty lists
// are skipped. If submission 7 was the last and set-up work is pending, an object last used by 5
// waits for 8. It takes lock_, so code that already holds the lock pushes to retired_ directly.
void Device::retire(uint64_t value, VkImage image, VkBuffer buffer, const Memory& memory,
                    const std::vector<VkImageView>& views,
                    const std::vector<VkBufferView>& buffer_views) {
    std::lock_guard guard(lock_);
    // Set-up work not yet sent may name the object: it goes with the next submission.
    if (setup_)
        value = std::max(value, submitted_ + 1);
    retired_.push_back({value, image, buffer, memory, views, buffer_views});
    collect_locked();
}

// The highest timeline value the GPU has signalled. A failed query marks the device removed and
// returns 0, which callers read as nothing completed, so no object still waiting for a submission
// is destroyed on the strength of it.
uint64_t Device::completed() {
    uint64_t value = 0;
    if (vkGetSemaphoreCounterValue(device_, timeline_, &value) != VK_SUCCESS) {
        removed_ = true;
        return 0;
    }
    return value;
}

// Blocks without a time limit until the GPU signals value. The value should belong to work already
// submitted: for a later one, the call returns only when some other thread submits it. False means
// that the device is gone, and nothing may be assumed about the work.
bool Device::wait(uint64_t value) {
    if (removed_)
        return false;
    VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    info.semaphoreCount = 1;
    info.pSemaphores = &timeline_;
    info.pValues = &value;
    if (vkWaitSemaphores(device_, &info, UINT64_MAX) != VK_SUCCESS) {
        removed_ = true;
        return false;
    }
    return true;
}

// Runs with lock_ held. The counter is read once, then every entry it has reached is destroyed and
// dropped from the list, in the order of retirement. That order lets buffer views retired ahead of
// their buffers, with the same value, go first.
void Device::collect_locked() {
    uint64_t done = completed();
    auto finished = [&](const Retired& retired) {
        if (retired.value > done && retired.value != 0)
            return false;
        // Within an entry, views go before the image or buffer they look into, and the memory goes
        // back last, when nothing is bound to it any more.
        for (VkBufferView view : retired.buffer_views)
            vkDestroyBufferView(device_, view, nullptr);
        for (VkImageView view : retired.views)
            vkDestroyImageView(device_, view, nullptr);
        if (retired.image)
            vkDestroyImage(device_, retired.image, nullptr);
        if (retired.buffer)
            vkDestroyBuffer(device_, retired.buffer, nullptr);
        blocks_->free(retired.memory);
        return true;
    };
    std::erase_if(retired_, finished);
}

// Opens the set-up buffer on first need; later calls before the next submission add to the same
// one. Because the caller holds lock_ while it records, commands from threads creating resources
// at once do not interleave within one resource's steps.
VkCommandBuffer Device::setup_locked() {
    if (!setup_)
        setup_ = begin_commands_locked();
    return setup_;
}

VkCommandBuffer Device::begin_commands_locked() {
    VkCommandBuffer commands = pools_->take(VK_COMMAND_BUFFER_LEVEL_PRIMARY);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(commands, &begin);
    // A barrier's first half reaches back over all that was submitted to the queue earlier. One at
    // the start therefore makes the writes of previous submissions available to these commands,
    // without a semaphore between submissions.
    barrier(commands);
    return commands;
}

VkCommandBuffer Device::begin_commands() {
    std::lock_guard guard(lock_);
    return begin_commands_locked();
}

// One global barrier from every earlier write to the given stages and accesses. It names no image
// and changes no layout, which is enough for buffers and for images that stay in the general
// layout.
void Device::barrier(VkCommandBuffer commands, VkPipelineStageFlags2 destination,
                     VkAccessFlags2 destination_access) {
    VkMemoryBarrier2 memory{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    memory.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    memory.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    memory.dstStageMask = destination;
    memory.dstAccessMask = destination_access;
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &memory;
    vkCmdPipelineBarrier2(commands, &dependency);
}

// Changes the layout of a range of one image and orders the accesses around it. With from as
// VK_IMAGE_LAYOUT_UNDEFINED the old contents may be thrown away, so that suits only images whose
// contents do not matter.
void Device::image_barrier(VkCommandBuffer commands, VkImage image,
                           const VkImageSubresourceRange& range, VkImageLayout from,
                           VkImageLayout to, VkPipelineStageFlags2 source,
                           VkAccessFlags2 source_access, VkPipelineStageFlags2 destination,
                           VkAccessFlags2 destination_access) {
    VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    barrier.srcStageMask = source;
    barrier.srcAccessMask = source_access;
    barrier.dstStageMask = destination;
    barrier.dstAccessMask = destination_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    // Both families ignored means no transfer of ownership: the image stays with the queue family
    // that uses it.
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = range;
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(commands, &dependency);
}

// Closes commands, sends it with any pending set-up work and returns the timeline value that marks
// both as done. The caller must not record into commands afterwards, as its pool may be reset at
// any time. wait and signal are optional semaphores; null leaves them out of the submission.
uint64_t Device::submit_commands(VkCommandBuffer commands, VkSemaphore wait,
                                 VkPipelineStageFlags2 wait_stage, VkSemaphore signal) {
    // Whatever the GPU wrote becomes visible to the host once the submission is done.
    barrier(commands, VK_PIPELINE_STAGE_2_HOST_BIT,
            VK_ACCESS_2_HOST_READ_BIT | VK_ACCESS_2_HOST_WRITE_BIT);
    vkEndCommandBuffer(commands);

    std::lock_guard guard(lock_);
    // Drawn under the same lock as the vkQueueSubmit2 below. If another thread could submit in
    // between, value 9 might reach the queue ahead of 8, and timeline values have to rise.
    uint64_t value = ++submitted_;
    VkCommandBufferSubmitInfo buffers[2] = {};
    uint32_t buffer_count = 0;
    // Placed first in the array, so that images have their layout and initial data before the
    // commands that use them begin. Clearing setup_ makes the next resource open a fresh buffer.
    if (setup_) {
        vkEndCommandBuffer(setup_);
        buffers[buffer_count++] = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, setup_,
                                   0};
        setup_ = VK_NULL_HANDLE;
    }
    buffers[buffer_count++] = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, commands, 0};

    VkSemaphoreSubmitInfo signals[2] = {};
    signals[0] = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    signals[0].semaphore = timeline_;
    signals[0].value = value;
    signals[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    uint32_t signal_count = 1;
    if (signal) {
        // No value is set for this one: unlike the timeline, it is a binary semaphore, for which
        // Vulkan ignores the field.
        signals[1] = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
        signals[1].semaphore = signal;
        signals[1].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        signal_count = 2;
    }
    VkSemaphoreSubmitInfo waits{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    waits.semaphore = wait;
    waits.stageMask = wait_stage;
    VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    submit.waitSemaphoreInfoCount = wait ? 1 : 0;
    submit.pWaitSemaphoreInfos = &waits;
    submit.commandBufferInfoCount = buffer_count;
    submit.pCommandBufferInfos = buffers;
    submit.signalSemaphoreInfoCount = signal_count;
    submit.pSignalSemaphoreInfos = signals;
    if (vkQueueSubmit2(queue_, 1, &submit, VK_NULL_HANDLE) != VK_SUCCESS) {
        report("the GPU refused a submission: the device is lost");
        // The value stays taken and is still returned, though nothing will signal it. From here on
        // wait returns false at once because of removed_, instead of blocking on that value.
        removed_ = true;
    }
    // Only now may the buffers be reset: the GPU may be done with them before the submission
    // returns, and the submission (the validation layer's bookkeeping of it included) reads them
    // until it does.
    for (uint32_t i = 0; i < buffer_count; ++i)
        pools_->give_back(buffers[i].commandBuffer, value);
    collect_locked();
    return value;
}

bool Device::bind_image_memory(Resource& resource) {
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(device_, resource.image, &needs);
    uint32_t type = memory_type(needs.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // A large target is often made again at another size (a resize): memory of its own goes
    // back to the system whole instead of leaving a hole in a block.
    bool target = resource.desc.BindFlags & (bind::render_target | bind::depth_stencil);
    // 8 MiB is 8,388,608 bytes. A 1920x1080 target of 4-byte texels holds 8,294,400 and stays in a
    // block unless the driver's padding lifts it over the limit; one of 2560x1440 holds 14,745,600
    // and gets memory of its own.
    bool own = target && needs.size >= large_target_bytes;
    if (type == ~0u || !blocks_->allocate(needs, type, true, own, resource.memory))
        return false;
    if (vkBindImageMemory(device_, resource.image, resource.memory.memory,
                          resource.memory.offset) == VK_SUCCESS)
        return true;
    blocks_->free(resource.memory);
    resource.memory = {};
    return false;
}

// A new image's last step: every subresource into the general layout, the initial data copied
// from its upload buffer (retired after the next submission), then the resource handed out.
HResult Device::finish_image(std::unique_ptr<Resource> resource, VkImageAspectFlags aspects,
                             VkBuffer upload, const Memory& upload_memory,
                             const std::vector<VkBufferImageCopy>& copies, BackendResource** out) {
    std::lock_guard guard(lock_);
    VkCommandBuffer setup = setup_locked();
    // The set-up work names the image: it may go only once that work is done, even when nothing
    // else ever uses it.
    resource->last_use = submitted_ + 1;
    VkImageSubresourceRange everything{aspects, 0, VK_REMAINING_MIP_LEVELS, 0,
                                       VK_REMAINING_ARRAY_LAYERS};
    // Nothing has used the image yet, so there is no earlier work to wait for and no content to
    // keep. After the barrier any stage may read or write it.
    image_barrier(setup, resource->image, everything, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0,
                  VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                  VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    if (upload) {
        vkCmdCopyBufferToImage(setup, upload, resource->image, VK_IMAGE_LAYOUT_GENERAL,
                               uint32_t(copies.size()), copies.data());
        // Lets the commands that follow in the queue see the copied texels.
        barrier(setup);
        // Added directly, since lock_ is held here and retire would take it again. The set-up work
        // goes out with submission submitted_ + 1, so the upload buffer has to live until that
        // value.
        retired_.push_back(
            {submitted_ + 1, VK_NULL_HANDLE, upload, upload_memory, {}, {}});
    }
    *out = resource.release();
    return s_ok;
}

// Staging textures become a packed host buffer without any image; the others become an optimally
// tiled image, filled through an upload buffer. out is set only on success. On an early return the
// unique_ptr destroys the Resource, whose destructor retires whatever handles had been made by
// then.
HResult Device::create_texture_2d(const Texture2DDesc& desc, const SubresourceData* initial,
                                  BackendResource** out) {
    auto resource = std::make_unique<Resource>(*this, desc);
    bool depth_binding = desc.BindFlags & bind::depth_stencil;
    resource->format = vulkan_format(desc.Format, depth_binding);
    if (resource->format == VK_FORMAT_UNDEFINED) {
        report("create_texture_2d: format %u has no Vulkan twin", uint32_t(desc.Format));
        return e_invalid_arg;
    }

    if (desc.Usage == Usage::staging) {
        if (aspects_of(resource->format) != VK_IMAGE_ASPECT_COLOR_BIT) {
            report("create_texture_2d: staging textures of depth formats cannot be made");
            return e_invalid_arg;
        }
        VkDeviceSize size = 0;
        // The places found here fix the buffer's layout for good: map returns pointers by them,
        // and Recorder::copy computes its buffer offsets from them.
        resource->places = pack_subresources(desc, size);
        if (!make_host_buffer(size,
                              VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                              resource->buffer, resource->memory, resource->mapped))
            return e_out_of_memory;
        // The GPU does not know this buffer yet, so the CPU can write it at once, without set-up
        // work.
        if (initial)
            copy_initial_data(resource->mapped, resource->places, initial);
        *out = resource.release();
        return s_ok;
    }

    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = resource->format;
    info.extent = {desc.Width, desc.Height, 1};
    info.mipLevels = desc.MipLevels;
    info.arrayLayers = desc.ArraySize;
    info.samples = sample_bits(desc.SampleDesc.Count);
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfers are allowed whatever the bind flags say, because initial data, updates and copies
    // reach the image that way.
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (desc.BindFlags & bind::shader_resource)
        info.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    if (desc.BindFlags & bind::render_target)
        info.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (desc.BindFlags & bind::depth_stencil)
        info.usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if (desc.BindFlags & bind::unordered_access)
        info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    // Views of a typeless resource reinterpret it within its family.
    const FormatInfo* format = format_info(desc.Format);
    // Extended usage lets the image carry usages that its own format does not support, provided
    // the format of the view that needs them does.
    if (format->flags & format_flag::typeless)
        info.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
    if (desc.MiscFlags & resource_misc::texture_cube)
        info.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;

    VkImageFormatProperties limits;
    // Asks with exactly the values the image will be made with, so that an impossible combination
    // becomes an invalid argument here rather than a misuse of vkCreateImage. The sample count and
    // the layers need tests of their own, because the query succeeds with limits below what was
    // asked.
    if (vkGetPhysicalDeviceImageFormatProperties(physical_, info.format, info.imageType,
                                                 info.tiling, info.usage, info.flags,
                                                 &limits) != VK_SUCCESS ||
        !(limits.sampleCounts & info.samples) || limits.maxArrayLayers < info.arrayLayers) {
        report("create_texture_2d: format %u with bind flags 0x%x and %u samples cannot be made "
               "on this adapter",
               uint32_t(desc.Format), desc.BindFlags, desc.SampleDesc.Count);
        return e_invalid_arg;
    }
    if (vkCreateImage(device_, &info, nullptr, &resource->image) != VK_SUCCESS)
        return e_out_of_memory;
    if (!bind_image_memory(*resource))
        return e_out_of_memory;

    // Initial data goes through one packed upload buffer.
    VkBuffer upload = VK_NULL_HANDLE;
    Memory upload_memory;
    std::vector<VkBufferImageCopy> copies;
    if (initial) {
        VkDeviceSize size = 0;
        std::vector<SubresourcePlace> places = pack_subresources(desc, size);
        // One region per subresource, in the order pack_subresources gives. Row length 0 matches
        // its tight rows.
        for (uint32_t i = 0; i < places.size(); ++i)
            copies.push_back(buffer_copy(*resource, i, places[i].offset, 0, {0, 0, 0},
                                         {places[i].width, places[i].height, 1}));
        uint8_t* mapped = nullptr;
        if (!make_host_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, upload, upload_memory,
                              mapped))
            return e_out_of_memory;
        copy_initial_data(mapped, places, initial);
    }

    // Read before the call below, where resource is moved away: the order in which arguments are
    // evaluated is not fixed, so reading the format there could find a null pointer.
    VkImageAspectFlags aspects = aspects_of(resource->format);
    return finish_image(std::move(resource), aspects, upload, upload_memory, copies, out);
}

// A buffer is described as a texture one row high with one byte per texel, so Width is its size in
// bytes and the shared code for maps and copies works on it. Dynamic buffers get versions, staging
// ones a host buffer, and the rest device memory filled through an upload.
HResult Device::create_buffer(const BufferDesc& desc, const void* initial, BackendResource** out) {
    Texture2DDesc row;
    row.Width = desc.ByteWidth;
    row.Format = Format::r8_typeless;
    row.Usage = desc.Usage;
    row.BindFlags = desc.BindFlags;
    row.CPUAccessFlags = desc.CPUAccessFlags;
    row.MiscFlags = desc.MiscFlags;
    auto resource = std::make_unique<Resource>(*this, row);
    resource->is_buffer = true;
    // One place covering the whole buffer: for 256 bytes, map returns a row pitch and a depth
    // pitch of 256.
    resource->places = {{0, desc.ByteWidth, 1, desc.ByteWidth, 1}};
    bool structured = desc.MiscFlags & resource_misc::buffer_structured;
    VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (desc.BindFlags & bind::vertex_buffer)
        usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    if (desc.BindFlags & bind::index_buffer)
        usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
    if (desc.BindFlags & bind::constant_buffer)
        usage |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    // Structured buffers are bound as storage buffers; others are read through a texel buffer
    // view, which needs a usage flag of its own. The unordered access case below divides them in
    // the same way.
    if (desc.BindFlags & bind::shader_resource)
        usage |= structured ? VK_BUFFER_USAGE_STORAGE_BUFFER_BIT
                            : VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT;
    if (desc.BindFlags & bind::unordered_access)
        usage |= structured ? VK_BUFFER_USAGE_STORAGE_BUFFER_BIT
                            : VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT;
    if (desc.BindFlags & bind::stream_output) {
        if (!transform_feedback) {
            report("create_buffer: stream output needs transform feedback, which this adapter "
                   "lacks");
            return e_invalid_arg;
        }
        usage |= VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT;
    }
    // Kept because add_versions makes further buffers later, and each must allow the same bindings
    // as the first.
    resource->buffer_usage = usage;

    // What the CPU writes or reads lives where it can reach it; a dynamic buffer starts with one
    // version of its memory and gains one whenever a discard finds them all in use.
    if (desc.Usage == Usage::dynamic) {
        if (!add_versions(*resource, 0, 1))
            return e_out_of_memory;
        // A dynamic buffer has a current version from the start, so that a no-overwrite map before
        // any discard finds memory to write to.
        DynamicVersion* first = resource->versions[0];
        if (initial)
            std::memcpy(first->mapped, initial, desc.ByteWidth);
        resource->make_current(first);
        *out = resource.release();
        return s_ok;
    }
    if (desc.Usage == Usage::staging) {
        if (!make_host_buffer(desc.ByteWidth, usage, resource->buffer, resource->memory,
                              resource->mapped))
            return e_out_of_memory;
        if (initial)
            std::memcpy(resource->mapped, initial, desc.ByteWidth);
        *out = resource.release();
        return s_ok;
    }
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = desc.ByteWidth;
    info.usage = usage;
    if (vkCreateBuffer(device_, &info, nullptr, &resource->buffer) != VK_SUCCESS)
        return e_out_of_memory;
    if (!bind_buffer_memory(resource->buffer, resource->memory))
        return e_out_of_memory;
    if (initial) {
        VkBuffer upload = VK_NULL_HANDLE;
        Memory upload_memory;
        uint8_t* mapped = nullptr;
        if (!make_host_buffer(desc.ByteWidth, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, upload,
                              upload_memory, mapped))
            return e_out_of_memory;
        std::memcpy(mapped, initial, desc.ByteWidth);
        // Taken only now, so that allocating the upload and copying into it do not hold up other
        // threads that need the device's lock.
        std::lock_guard guard(lock_);
        VkCommandBuffer setup = setup_locked();
        // The copy below names the buffer, so it has to outlive the submission that carries the
        // set-up work, even if no draw ever uses it.
        resource->last_use = submitted_ + 1;
        VkBufferCopy whole{0, 0, desc.ByteWidth};
        vkCmdCopyBuffer(setup, upload, resource->buffer, 1, &whole);
        barrier(setup);
        retired_.push_back(
            {submitted_ + 1, VK_NULL_HANDLE, upload, upload_memory, {}, {}});
    }
    *out = resource.release();
    return s_ok;
}

// A volume borrows the 2D description for its width, height, mips and flags and keeps its depth in
// Resource::depth. It has a single array layer; its slices are part of the extent. As with 2D
// textures, an early return leaves the cleaning up to Resource's destructor.
HResult Device::create_texture_3d(const Texture3DDesc& desc, const SubresourceData* initial,
                                  BackendResource** out) {
    Texture2DDesc levels;
    levels.Width = desc.Width;
    levels.Height = desc.Height;
    levels.MipLevels = desc.MipLevels;
    levels.Format = desc.Format;
    levels.Usage = desc.Usage;
    levels.BindFlags = desc.BindFlags;
    levels.CPUAccessFlags = desc.CPUAccessFlags;
    levels.MiscFlags = desc.MiscFlags;
    auto resource = std::make_unique<Resource>(*this, levels);
    resource->depth = desc.Depth;
    resource->format = vulkan_format(desc.Format);
    if (resource->format == VK_FORMAT_UNDEFINED || desc.Usage == Usage::staging) {
        report("create_texture_3d: format %u or staging volumes cannot be made here",
               uint32_t(desc.Format));
        return e_invalid_arg;
    }
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_3D;
    info.format = resource->format;
    info.extent = {desc.Width, desc.Height, desc.Depth};
    info.mipLevels = desc.MipLevels;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (desc.BindFlags & bind::shader_resource)
        info.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    if (desc.BindFlags & bind::render_target)
        info.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (desc.BindFlags & bind::unordered_access)
        info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    if (format_info(desc.Format)->flags & format_flag::typeless)
        info.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImageFormatProperties limits;
    if (vkGetPhysicalDeviceImageFormatProperties(physical_, info.format, info.imageType,
                                                 info.tiling, info.usage, info.flags,
                                                 &limits) != VK_SUCCESS ||
        limits.maxExtent.depth < desc.Depth) {
        report("create_texture_3d: format %u with bind flags 0x%x cannot be made on this adapter",
               uint32_t(desc.Format), desc.BindFlags);
        return e_invalid_arg;
    }
    if (vkCreateImage(device_, &info, nullptr, &resource->image) != VK_SUCCESS)
        return e_out_of_memory;
    if (!bind_image_memory(*resource))
        return e_out_of_memory;

    // Initial data: each level's slices packed one after another into one upload.
    VkBuffer upload = VK_NULL_HANDLE;
    Memory upload_memory;
    std::vector<VkBufferImageCopy> copies;
    if (initial) {
        VkDeviceSize size = 0;
        VkDeviceSize alignment = place_alignment(desc.Format);
        std::vector<VkDeviceSize> offsets;
        // For an 8x8x4 volume of 4-byte texels with 4 levels, level 0 takes 8 * 4 * 8 * 4 = 1024
        // bytes at 0, level 1 (4x4x2) 128 at 1024, level 2 (2x2x1) 16 at 1152 and level 3 (1x1x1)
        // 4 at 1168, 1172 in all. Depth halves with the other two sides and stops at 1.
        for (uint32_t level = 0; level < desc.MipLevels; ++level) {
            size = (size + alignment - 1) / alignment * alignment;
            offsets.push_back(size);
            uint32_t width = std::max(1u, desc.Width >> level);
            uint32_t height = std::max(1u, desc.Height >> level);
            uint32_t slices = std::max(1u, desc.Depth >> level);
            size += VkDeviceSize(row_bytes(desc.Format, width)) * row_count(desc.Format, height) *
                    slices;
            VkBufferImageCopy copy{};
            copy.bufferOffset = offsets.back();
            // Always layer 0 and one layer: the slices are counted by the extent's depth instead.
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
            copy.imageExtent = {width, height, slices};
            copies.push_back(copy);
        }
        uint8_t* mapped = nullptr;
        if (!make_host_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, upload, upload_memory,
                              mapped))
            return e_out_of_memory;
        for (uint32_t level = 0; level < desc.MipLevels; ++level) {
            uint32_t row = row_bytes(desc.Format, std::max(1u, desc.Width >> level));
            uint32_t rows = row_count(desc.Format, std::max(1u, desc.Height >> level));
            uint32_t slices = std::max(1u, desc.Depth >> level);
            // at starts again at each level's own offset, because alignment can leave a gap
            // between levels. Within a level it moves on by tight rows, while the source is
            // stepped by the caller's row and slice pitches.
            uint8_t* at = mapped + offsets[level];
            for (uint32_t slice = 0; slice < slices; ++slice)
                for (uint32_t r = 0; r < rows; ++r, at += row)
                    std::memcpy(at,
                                static_cast<const uint8_t*>(initial[level].pSysMem) +
                                    size_t(slice) * initial[level].SysMemSlicePitch +
                                    size_t(r) * initial[level].SysMemPitch,
                                row);
        }
    }
    return finish_image(std::move(resource), VK_IMAGE_ASPECT_COLOR_BIT, upload, upload_memory,
                        copies, out);
}

// Tells whether a view of the format can be made of the resource. Buffers pass in any format,
// colour images in any format that has a Vulkan twin, and images with a depth aspect only in the
// formats listed below.
bool Device::can_view(BackendResource* backend, Format format) {
    auto& resource = *static_cast<Resource*>(backend);
    if (resource.is_buffer)
        return true;
    if (!(aspects_of(resource.format) & VK_IMAGE_ASPECT_DEPTH_BIT))
        return vulkan_format(format) != VK_FORMAT_UNDEFINED;
    // A depth image is read through its depth aspect, as normalised or float values of its own
    // bits: integer views of depth memory have no Vulkan twin.
    switch (format) {
    case Format::d16_unorm:
    case Format::r16_unorm:
    case Format::d24_unorm_s8_uint:
    case Format::r24_unorm_x8_typeless:
    case Format::d32_float:
    case Format::r32_float:
    case Format::d32_float_s8x24_uint:
    case Format::r32_float_x8x24_typeless:
        return true;
    default:
        return false;
    }
}

HResult Device::create_swap_chain(const SwapChainDesc& desc, BackendSwapChain** out) {
    *out = new SwapChain(*this, desc);
    return s_ok;
}

namespace {

// The cast is unchecked: the resource must have been made by this back end's Device.
Resource* backend_of(d3d11::Resource* resource) {
    return static_cast<Resource*>(resource->backend());
}

// Offsets in a chunk suit every texel size a copy from a buffer needs (1 to 16 bytes, and 12).
constexpr VkDeviceSize upload_alignment = 48;

} // namespace

// Records a copy of a whole resource or of a box of one subresource. Either side may be a buffer,
// a staging texture (a buffer with places) or an image, and that pair picks the Vulkan command.
// Images are named in the general layout, so no transition is recorded.
void Recorder::copy(const CommandRecord* record) {
    if (record->command == Command::copy_resource) {
        const auto& copy = CommandStream::payload<CopyResourceRecord>(record);
        Resource& to = *backend_of(copy.destination);
        Resource& from = *backend_of(copy.source);
        uint32_t count = to.desc.MipLevels * to.desc.ArraySize;
        // Tested before staging, since a buffer of any usage has to be copied as plain bytes. The
        // offsets are needed because a dynamic buffer's current version may lie in the middle of a
        // shared block.
        if (to.is_buffer) {
            VkBufferCopy whole{from.offset, to.offset, to.desc.Width};
            vkCmdCopyBuffer(commands_, from.buffer, to.buffer, 1, &whole);
        } else if (to.staging() && from.staging()) {
            // Both sides were packed by the same rule, so textures of the same shape have the same
            // layout and one copy moves everything, gaps included. The last place's offset plus
            // its rows gives the length: 128 + 4 * 1 = 132 for the 5x5 example above.
            VkBufferCopy whole{0, 0,
                               from.places.back().offset +
                                   VkDeviceSize(from.places.back().row_pitch) *
                                       from.places.back().rows};
            vkCmdCopyBuffer(commands_, from.buffer, to.buffer, 1, &whole);
        } else if (to.staging() || from.staging()) {
            Resource& image = to.staging() ? from : to;
            Resource& staging = to.staging() ? to : from;
            std::vector<VkBufferImageCopy> copies;
            // The places are tight, so row length 0 fits whichever way the copy goes.
            for (uint32_t i = 0; i < count; ++i) {
                const SubresourcePlace& place = staging.places[i];
                copies.push_back(buffer_copy(image, i, place.offset, 0, {0, 0, 0},
                                             {place.width, place.height, 1}));
            }
            if (to.staging())
                vkCmdCopyImageToBuffer(commands_, image.image, VK_IMAGE_LAYOUT_GENERAL,
                                       staging.buffer, count, copies.data());
            else
                vkCmdCopyBufferToImage(commands_, staging.buffer, image.image,
                                       VK_IMAGE_LAYOUT_GENERAL, count, copies.data());
        } else {
            // One region per mip level takes all array layers at once. For a volume the layer
            // count stays 1 and the extent's depth covers the slices.
            std::vector<VkImageCopy> copies;
            for (uint32_t mip = 0; mip < to.desc.MipLevels; ++mip) {
                VkImageCopy region{};
                region.srcSubresource = {aspects_of(from.format), mip, 0, to.desc.ArraySize};
                region.dstSubresource = {aspects_of(to.format), mip, 0, to.desc.ArraySize};
                region.extent = {std::max(1u, to.desc.Width >> mip),
                                 std::max(1u, to.desc.Height >> mip),
                                 std::max(1u, to.depth >> mip)};
                copies.push_back(region);
            }
            vkCmdCopyImage(commands_, from.image, VK_IMAGE_LAYOUT_GENERAL, to.image,
                           VK_IMAGE_LAYOUT_GENERAL, uint32_t(copies.size()), copies.data());
        }
        return;
    }
    const auto& copy = CommandStream::payload<CopySubresourceRegionRecord>(record);
    Resource& to = *backend_of(copy.destination);
    Resource& from = *backend_of(copy.source);
    // From here box and position are in texels, and the divisions by block turn them into rows and
    // columns of blocks. For formats that are not block-compressed, block is 1 and nothing
    // changes.
    uint32_t block = texel_block(from.desc.Format);
    uint32_t width = copy.box.right - copy.box.left;
    uint32_t height = copy.box.bottom - copy.box.top;
    uint32_t texel_bytes = row_bytes(from.desc.Format, block);
    // The byte at which a texel's block starts in a staging buffer. With 4x4 blocks of 8 bytes and
    // a row pitch of 128, x = 8 and y = 4 give the place's offset + 1 * 128 + 2 * 8, which is 144
    // bytes in. Positions should lie on block edges, as the divisions round down.
    auto offset_in = [&](const Resource& staging, uint32_t subresource, uint32_t x,
                         uint32_t y) {
        const SubresourcePlace& place = staging.places[subresource];
        return place.offset + VkDeviceSize(y / block) * place.row_pitch +
               VkDeviceSize(x / block) * texel_bytes;
    };
    if (to.is_buffer) {
        // For buffers the box's left and right and the destination x are byte positions, so width
        // is a number of bytes.
        VkBufferCopy bytes{from.offset + copy.box.left, to.offset + copy.x, width};
        vkCmdCopyBuffer(commands_, from.buffer, to.buffer, 1, &bytes);
    } else if (to.staging() && from.staging()) {
        // The two subresources may differ in pitch, and a box is narrower than its rows, so each
        // stored row becomes a copy of its own.
        std::vector<VkBufferCopy> rows;
        uint32_t row = row_bytes(from.desc.Format, width);
        for (uint32_t r = 0; r < row_count(from.desc.Format, height); ++r)
            rows.push_back(
                {offset_in(from, copy.source_subresource, copy.box.left, copy.box.top) +
                     VkDeviceSize(r) * from.places[copy.source_subresource].row_pitch,
                 offset_in(to, copy.destination_subresource, copy.x, copy.y) +
                     VkDeviceSize(r) * to.places[copy.destination_subresource].row_pitch,
                 row});
        vkCmdCopyBuffer(commands_, from.buffer, to.buffer, uint32_t(rows.size()),
                        rows.data());
    } else if (to.staging()) {
        // The row length is the staging subresource's full width, not the box's: each row of the
        // box must land one whole staging row after the last. Zero would pack the box's rows
        // together.
        VkBufferImageCopy region = buffer_copy(
            from, copy.source_subresource,
            offset_in(to, copy.destination_subresource, copy.x, copy.y),
            to.places[copy.destination_subresource].width,
            {int32_t(copy.box.left), int32_t(copy.box.top), 0}, {width, height, 1});
        vkCmdCopyImageToBuffer(commands_, from.image, VK_IMAGE_LAYOUT_GENERAL, to.buffer, 1,
                               &region);
    } else if (from.staging()) {
        VkBufferImageCopy region = buffer_copy(
            to, copy.destination_subresource,
            offset_in(from, copy.source_subresource, copy.box.left, copy.box.top),
            from.places[copy.source_subresource].width,
            {int32_t(copy.x), int32_t(copy.y), 0}, {width, height, 1});
        vkCmdCopyBufferToImage(commands_, from.buffer, to.image, VK_IMAGE_LAYOUT_GENERAL, 1,
                               &region);
    } else {
        VkImageCopy region{};
        region.srcSubresource = layers_of(from, copy.source_subresource);
        region.srcOffset = {int32_t(copy.box.left), int32_t(copy.box.top), 0};
        region.dstSubresource = layers_of(to, copy.destination_subresource);
        region.dstOffset = {int32_t(copy.x), int32_t(copy.y), 0};
        region.extent = {width, height, 1};
        vkCmdCopyImage(commands_, from.image, VK_IMAGE_LAYOUT_GENERAL, to.image,
                       VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    }
}

// Copies the bytes into the recorder's current upload chunk and records a copy from there, so the
// caller's memory is free again on return. Rows in bytes must be tight, because an image copy
// passes row length 0. When no chunk can be had, the update is reported and dropped.
void Recorder::update(const UpdateSubresourceRecord& update, const uint8_t* bytes) {
    Resource& to = *backend_of(update.destination);
    // With 100 bytes used, the next update starts at 144; one of 64 bytes then leaves chunk_used_
    // at 208.
    VkDeviceSize at = (chunk_used_ + upload_alignment - 1) / upload_alignment * upload_alignment;
    if (!chunk_ || at + update.size > chunk_->size) {
        UploadChunk taken;
        // An update larger than the usual chunk gets one of its own size. What was left of the
        // previous chunk goes unused.
        if (!device_.take_chunk(std::max<VkDeviceSize>(update.size, upload_chunk_bytes), taken)) {
            report("update_subresource: out of memory for the upload");
            return;
        }
        outputs.chunks.push_back(taken);
        // Points into the vector, whose elements may move when it grows, so the pointer is renewed
        // after every push. Keeping the chunk in outputs is what gets it handed back with the
        // submission's value once the GPU has read it.
        chunk_ = &outputs.chunks.back();
        at = 0;
    }
    chunk_used_ = at + update.size;
    std::memcpy(chunk_->mapped + at, bytes, update.size);
    if (to.is_buffer) {
        VkBufferCopy copied{at, to.offset + update.box.left, update.size};
        vkCmdCopyBuffer(commands_, chunk_->buffer, to.buffer, 1, &copied);
        return;
    }
    VkBufferImageCopy region = buffer_copy(
        to, update.subresource, at, 0, {int32_t(update.box.left), int32_t(update.box.top), 0},
        {update.box.right - update.box.left, update.box.bottom - update.box.top, 1});
    vkCmdCopyBufferToImage(commands_, chunk_->buffer, to.image, VK_IMAGE_LAYOUT_GENERAL, 1,
                           &region);
}

void Recorder::clear_unordered(const ClearUnorderedAccessViewFloatRecord& clear) {
    const UnorderedAccessViewDesc& view = clear.view->desc();
    Resource& target = *backend_of(&clear.view->resource());
    if (target.image) {
        // Integer formats take the values converted, as a draw writing them would.
        const FormatInfo* kind = format_info(view.Format);
        VkClearColorValue value{};
        for (int c = 0; c < 4; ++c) {
            // The conversion drops the fraction: 2.7 becomes 2, and -1 becomes 0 in an unsigned
            // format but stays -1 in a signed one. Only the member of the union that fits the
            // format's kind is written, as Vulkan reads that one.
            if (kind && (kind->flags & format_flag::unsigned_integer))
                value.uint32[c] = uint32_t(std::max(0.0f, clear.values[c]));
            else if (kind && (kind->flags & format_flag::signed_integer))
                value.int32[c] = int32_t(clear.values[c]);
            else
                value.float32[c] = clear.values[c];
        }
        VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, view.MipSlice, 1,
                                      view.FirstArraySlice, view.ArraySize};
        // A volume is one layer: its views' slices are depth, and the level is cleared whole.
        if (view.ViewDimension == UavDimension::texture_3d) {
            range.baseArrayLayer = 0;
            range.layerCount = 1;
        }
        vkCmdClearColorImage(commands_, target.image, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &range);
    } else if (target.buffer) {
        // Buffer views of unordered access are of 32-bit elements (structured, or one
        // channel): each takes the first value.
        const FormatInfo* kind = format_info(view.Format);
        // A view without a known format, as for structured buffers, counts as having 4-byte
        // elements.
        VkDeviceSize element = kind ? kind->bits_per_pixel / 8 : 4;
        uint32_t bits;
        // The float's bit pattern is kept, not its number: 1.0 fills the buffer with 0x3F800000.
        std::memcpy(&bits, &clear.values[0], sizeof bits);
        // vkCmdFillBuffer repeats one 32-bit word, so elements of another size are reported
        // instead. An element count of zero clears to the end of the buffer.
        if (element == 4)
            vkCmdFillBuffer(
                commands_, target.buffer, VkDeviceSize(view.FirstElement) * element,
                view.NumElements ? VkDeviceSize(view.NumElements) * element : VK_WHOLE_SIZE,
                bits);
        else
            report("clear_unordered_access_view_float: buffer views of %u-byte elements are not "
                   "cleared",
                   uint32_t(element));
    }
}

// Replays the immediate context's stream, in its order, into one primary command buffer using the
// recorder of slot 0. A command list is played at the point where it was executed; every other
// record is translated by the recorder.
void Device::execute(const CommandStream& stream) {
    VkCommandBuffer commands = begin_commands();
    Recorder& recorder = *slots_[0].recorder;
    recorder.begin(commands);
    for (const CommandRecord* record = stream.first(); record; record = stream.next(record)) {
        if (record->command == Command::execute_command_list)
            recorder.play(*static_cast<RecordedList*>(
                CommandStream::payload<ExecuteCommandListRecord>(record).list->backend()));
        else
            recorder.record(record);
    }
    submit_recorded(recorder, commands);
}

// Submits what a recorder made and stamps the submission's value on everything the commands use.
// Until that is done, nothing tells the rest of the device that the GPU needs these objects, so
// the outputs have to list each of them.
uint64_t Device::submit_recorded(Recorder& recorder, VkCommandBuffer commands) {
    // The recorder finishes first, because submit_commands ends the command buffer and nothing can
    // be recorded after that.
    recorder.end();
    uint64_t value = submit_commands(commands);
    Recorder::Outputs& made = recorder.outputs;
    for (Resource* resource : made.used) {
        resource->last_use = value;
        // For a dynamic buffer the commands read the current version's memory, so that version is
        // marked too; take_version looks only at the version's own value.
        if (DynamicVersion* current = resource->current.load(std::memory_order_relaxed))
            current->last_use.store(value, std::memory_order_relaxed);
    }
    // Replaced versions are free for discards once the GPU passes this submission.
    for (DynamicVersion* version : made.replaced) {
        // The order matters: take_version reads pending with acquire and last_use after it, so a
        // thread that sees pending cleared also sees this value. The other way round, it could
        // judge the version by an older use and hand out memory the GPU is still reading.
        version->last_use.store(value, std::memory_order_relaxed);
        version->pending.store(false, std::memory_order_release);
    }
    for (Query* query : made.queries)
        query->fence_value = value;
    for (RecordedList* list : made.lists)
        list->last_use = value;
    give_back(made.chunks, value);
    give_back(made.pools, value);
    // The next recording must start empty, or it would stamp and give back these objects a second
    // time.
    made.clear();
    return value;
}

// Gives the CPU a pointer to a staging resource's memory, first waiting for the last submission
// that used it. With the do-not-wait flag it returns at once instead. A resource whose value is
// already reached, 0 included, needs no wait.
HResult Device::map(BackendResource* backend, uint32_t subresource, Map type, uint32_t flags,
                    MappedSubresource& out) {
    auto& resource = *static_cast<Resource*>(backend);
    if (removed_)
        return dxgi_error_device_removed;
    if (resource.desc.Usage == Usage::dynamic) {
        report("map: dynamic textures are not mapped on this back end");
        return e_invalid_arg;
    }
    if (resource.last_use > completed()) {
        if (flags & map_flag_do_not_wait)
            return dxgi_error_was_still_drawing;
        if (!wait(resource.last_use))
            return dxgi_error_device_removed;
    }
    (void)type; // host-coherent memory: reads and writes need no further step
    // Offset and pitches come from the packing done at creation; the subresource number must lie
    // within places.
    const SubresourcePlace& place = resource.places[subresource];
    out.pData = resource.mapped + place.offset;
    out.RowPitch = place.row_pitch;
    out.DepthPitch = place.row_pitch * place.rows;
    return s_ok;
}

// Nothing to do: the memory stays mapped and is coherent, so the CPU's writes need no flush.
void Device::unmap(BackendResource*, uint32_t) {}

// Maps a dynamic buffer without waiting for the GPU. version goes both ways: a no-overwrite map
// continues the one passed in, or the current one if it is null, and other maps return a fresh
// version through it. The version is not made current here, so that step is left to the caller.
HResult Device::map_dynamic(BackendResource* backend, Map type, void*& version, void*& data,
                            BackendListMemory* memory) {
    auto& resource = *static_cast<Resource*>(backend);
    if (removed_)
        return dxgi_error_device_removed;
    if (type == Map::write_no_overwrite) {
        auto* continued = version ? static_cast<DynamicVersion*>(version)
                                  : resource.current.load(std::memory_order_acquire);
        data = continued->mapped;
        return s_ok;
    }
    // Deferred recording passes its list's memory; a resource that can be served from it leaves
    // the shared ring of versions alone. In the other cases the ring supplies the version.
    DynamicVersion* free = memory && serves_from_list(resource)
                               ? static_cast<ListMemory*>(memory)->take(resource.desc.Width)
                               : take_version(resource);
    if (!free)
        return e_out_of_memory;
    version = free;
    data = free->mapped;
    return s_ok;
}

// Finds a version the GPU no longer reads, or adds new ones to the ring. versions_lock is held
// throughout, so two threads discarding the same buffer cannot get the same version. Null means
// that the ring had to grow and memory ran out.
DynamicVersion* Device::take_version(Resource& resource) {
    std::lock_guard guard(resource.versions_lock);
    // Versions are handed out in turn, so the next one is the one the GPU had longest; the
    // current version may be read by work recorded but not yet carried out: never reused. The
    // current one is read before pending, which the immediate context sets on a version before
    // it stops being current.
    auto& versions = resource.versions;
    DynamicVersion* free = nullptr;
    // create_buffer gives each dynamic buffer one version, so the division is not by zero.
    // next_version may equal the size after the last call, and the remainder brings it back to the
    // start.
    size_t at = resource.next_version % versions.size();
    DynamicVersion* oldest = versions[at];
    // Asks Vulkan only when the remembered value is too low to decide. The timeline only rises, so
    // an old value can make the test ask again but cannot make it pass too early.
    auto passed = [&](uint64_t value) {
        if (value <= completed_.load(std::memory_order_relaxed))
            return true;
        uint64_t done = completed();
        completed_.store(done, std::memory_order_relaxed);
        return value <= done;
    };
    if (oldest != resource.current.load(std::memory_order_acquire) &&
        !oldest->pending.load(std::memory_order_acquire) &&
        passed(oldest->last_use.load(std::memory_order_relaxed)))
        free = oldest;
    if (!free) {
        // The ring grows by a block as large as it is, so that a buffer discarded many times a
        // frame soon has its frame's versions side by side, while one discarded now and then
        // keeps few.
        uint32_t count = uint32_t(std::min<size_t>(versions.size(), max_block_versions));
        // Some usages need a buffer to themselves, and large buffers would make a block costly, so
        // both grow by one version at a time.
        if ((resource.buffer_usage & whole_buffer_usages) ||
            resource.desc.Width > small_dynamic_bytes)
            count = 1;
        if (!add_versions(resource, at, count))
            return nullptr;
        free = versions[at];
    }
    resource.next_version = at + 1;
    // Keeps later discards away from this version while recorded work may still name it.
    // submit_recorded clears the mark once the version has been replaced and submitted.
    free->pending.store(true, std::memory_order_relaxed);
    return free;
}

// Makes one buffer holding count versions and inserts them into the ring ahead of position at, in
// front of the oldest version, so that they are used up before it is tried again. If the buffer
// cannot be made, the ring is left unchanged. The caller holds versions_lock, unless the resource
// is not yet shared.
bool Device::add_versions(Resource& resource, size_t at, uint32_t count) {
    // Offsets of versions in a block suit every binding of a buffer: uniform, vertex and index.
    // Packed as tightly as that allows, a frame's discards write few cache lines.
    VkDeviceSize stride = (VkDeviceSize(resource.desc.Width) + version_alignment_ - 1) /
                          version_alignment_ * version_alignment_;
    Resource::VersionBlock block{std::make_unique<DynamicVersion[]>(count), count, {}};
    VkBuffer buffer = VK_NULL_HANDLE;
    uint8_t* mapped = nullptr;
    if (!make_host_buffer(count == 1 ? resource.desc.Width : stride * count, resource.buffer_usage,
                          buffer, block.memory, mapped))
        return false;
    std::vector<DynamicVersion*> made(count);
    for (uint32_t i = 0; i < count; ++i) {
        DynamicVersion& version = block.versions[i];
        version.buffer = buffer;
        version.offset = stride * i;
        version.mapped = mapped + stride * i;
        made[i] = &version;
    }
    // Moving the block leaves the version array where it is on the heap, so the pointers gathered
    // in made stay valid, also when version_blocks grows later.
    resource.version_blocks.push_back(std::move(block));
    resource.versions.insert(resource.versions.begin() + ptrdiff_t(at), made.begin(), made.end());
    return true;
}

// Reports without waiting whether the GPU has passed value: s_ok if so, s_false if not yet.
HResult Device::fence_reached(uint64_t value) {
    if (removed_)
        return dxgi_error_device_removed;
    uint64_t done = completed();
    // Tested again because completed itself sets removed_ when its query fails, and its 0 would
    // otherwise be reported as "not yet" for ever.
    if (removed_)
        return dxgi_error_device_removed;
    if (done < value)
        return s_false;
    // What waited for the GPU to get this far goes now rather than at the next submission: a
    // caller that waits for a fence after releasing objects finds their memory free.
    std::lock_guard guard(lock_);
    collect_locked();
    return s_ok;
}

HResult Device::removed_reason() {
    return removed_ ? dxgi_error_device_removed : s_ok;
}

} // namespace korvalin::d3d11::vulkan
