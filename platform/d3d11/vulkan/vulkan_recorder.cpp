// Recorders of the Vulkan back end: what each record becomes in a command buffer, and deferred
// contexts' lists translated on the threads that finish them.
//
// A list is recorded into a secondary command buffer of the device's pools. It starts
// from the default state, as a deferred context does, and after a barrier in the immediate
// context's commands, with another barrier after it: hazards inside it are its recorder's, and
// none cross its edges. What only the immediate context knows when the list plays (the memory a
// dynamic buffer reads when the list did not discard it itself) makes the recorder refuse the
// list, whose records the immediate context then carries out itself.
#include "platform/d3d11/messages.h"
#include "platform/d3d11/resources.h"
#include "platform/d3d11/vulkan/vulkan_backend.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace korvalin::d3d11::vulkan {

namespace {

Resource& backend_of(d3d11::Resource* resource) {
    return *static_cast<Resource*>(resource->backend());
}

} // namespace

void Recorder::begin(VkCommandBuffer commands) {
    commands_ = commands;
    refused_ = false;
    ++stream_;
    // The command buffer starts after a barrier: nothing before it is a hazard.
    ++epoch_;
    bound_pipeline_ = VK_NULL_HANDLE;
    for (Pushed& last : pushed_)
        last.layout = VK_NULL_HANDLE;
    chunk_ = nullptr;
    chunk_used_ = 0;
    pool_ = VK_NULL_HANDLE;
    // The immediate context's bindings outlive its submissions, and the pipelines found for
    // them stay right; a list starts from the default state.
    if (slot_ == 0)
        dirty_ |= dirty::all & ~(dirty::pipeline | dirty::compute | dirty::layout);
    else
        forget_bindings();
    device_.make_placeholders();
}

void Recorder::end() {
    end_rendering();
    flush_clears();
}

bool Recorder::record(const CommandRecord* record) {
    // A list may not copy, fill or clear a dynamic buffer: which memory it is, only the
    // immediate context knows.
    auto touch_known = [&](Resource& resource, bool write) {
        if (slot_ != 0 && resource.is_buffer && resource.desc.Usage == Usage::dynamic)
            refused_ = true;
        touch(resource, write);
        if (write)
            resource.written.store(true, std::memory_order_relaxed);
    };
    // Commands that copy or clear outside renderings: what they read and write first.
    switch (record->command) {
    case Command::copy_resource: {
        const auto& copy = CommandStream::payload<CopyResourceRecord>(record);
        touch_known(backend_of(copy.source), false);
        touch_known(backend_of(copy.destination), true);
        break;
    }
    case Command::copy_subresource_region: {
        const auto& copy = CommandStream::payload<CopySubresourceRegionRecord>(record);
        touch_known(backend_of(copy.source), false);
        touch_known(backend_of(copy.destination), true);
        break;
    }
    case Command::update_subresource:
        touch_known(backend_of(CommandStream::payload<UpdateSubresourceRecord>(record).destination),
                    true);
        break;
    case Command::clear_unordered_access_view_float:
        touch_known(backend_of(&CommandStream::payload<ClearUnorderedAccessViewFloatRecord>(record)
                                    .view->resource()),
                    true);
        break;
    case Command::generate_mips:
        touch(backend_of(&CommandStream::payload<GenerateMipsRecord>(record).view->resource()),
              true);
        break;
    case Command::clear_render_target_view:
    case Command::clear_depth_stencil_view:
        end_rendering();
        if (defer_clear(record))
            return true;
        flush_clears();
        touch(backend_of(record->command == Command::clear_render_target_view
                             ? &CommandStream::payload<ClearRenderTargetViewRecord>(record)
                                    .view->resource()
                             : &CommandStream::payload<ClearDepthStencilViewRecord>(record)
                                    .view->resource()),
              true);
        settle();
        clear_now(record);
        return true;
    default:
        break;
    }
    if (refused_) {
        touches_.clear();
        return false;
    }
    if (!touches_.empty()) {
        end_rendering();
        flush_clears();
        settle();
    }
    switch (record->command) {
    case Command::copy_resource:
    case Command::copy_subresource_region:
        copy(record);
        break;
    case Command::update_subresource:
        update(CommandStream::payload<UpdateSubresourceRecord>(record),
               CommandStream::extra<UpdateSubresourceRecord>(record));
        break;
    case Command::end_query:
        outputs.queries.push_back(CommandStream::payload<EndQueryRecord>(record).query);
        break;
    case Command::clear_unordered_access_view_float:
        clear_unordered(CommandStream::payload<ClearUnorderedAccessViewFloatRecord>(record));
        break;
    case Command::use_dynamic_version: {
        const auto& use = CommandStream::payload<UseDynamicVersionRecord>(record);
        auto* version = static_cast<DynamicVersion*>(use.version);
        Resource& buffer = backend_of(use.buffer);
        // A list's versions become current when it plays.
        if (slot_ == 0)
            make_current(buffer, version);
        else
            outputs.versions.emplace_back(&buffer, version);
        // The streams that read the buffer are bound again at its new memory; constants are
        // bound with the descriptors, which each draw compares.
        if (buffer.buffer_usage & VK_BUFFER_USAGE_VERTEX_BUFFER_BIT)
            for (uint32_t slot = 0; slot < max_vertex_buffers; ++slot)
                if (bound_.vertex_buffers[slot] &&
                    &backend_of(bound_.vertex_buffers[slot]) == &buffer)
                    stale_vertex_slots_ |= 1u << slot;
        if (bound_.index_buffer && &backend_of(bound_.index_buffer) == &buffer)
            dirty_ |= dirty::index_buffer;
        break;
    }
    case Command::draw:
        draw(CommandStream::payload<DrawRecord>(record));
        break;
    case Command::dispatch:
        dispatch(CommandStream::payload<DispatchRecord>(record));
        break;
    case Command::generate_mips:
        generate_mips(*CommandStream::payload<GenerateMipsRecord>(record).view);
        break;
    default:
        // Bindings change nothing on the GPU until a draw or dispatch reads them.
        follow_binding(record);
        break;
    }
    return !refused_;
}

void Recorder::make_current(Resource& buffer, DynamicVersion* version) {
    // The version replaced is still read by the commands recorded so far: it stays pending, so
    // that no discard on another thread takes it, until they are submitted. It is marked before
    // the buffer moves on, as a discard reads the buffer's current version first.
    DynamicVersion* replaced = buffer.current.load(std::memory_order_relaxed);
    if (replaced == version)
        return;
    replaced->pending.store(true, std::memory_order_relaxed);
    outputs.replaced.push_back(replaced);
    buffer.make_current(version);
}

void Recorder::play(RecordedList& list) {
    // What this stream recorded before the list goes first; what comes after waits for all of
    // the list's work.
    end_rendering();
    flush_clears();
    Device::barrier(commands_);
    vkCmdExecuteCommands(commands_, 1, &list.commands);
    Device::barrier(commands_);
    ++epoch_;
    // Executing the list leaves this command buffer's state undefined.
    bound_pipeline_ = VK_NULL_HANDLE;
    for (Pushed& last : pushed_)
        last.layout = VK_NULL_HANDLE;
    dirty_ |= dirty::all & ~(dirty::pipeline | dirty::compute | dirty::layout);
    const Outputs& made = list.outputs;
    outputs.used.insert(outputs.used.end(), made.used.begin(), made.used.end());
    outputs.queries.insert(outputs.queries.end(), made.queries.begin(), made.queries.end());
    // A buffer the list gave versions of its own memory goes on with a copy of the last one.
    ++plays_;
    for (auto it = made.versions.rbegin(); it != made.versions.rend(); ++it) {
        Resource& buffer = *it->first;
        if (it->second->in_list && buffer.adopted_in != plays_) {
            buffer.adopted_in = plays_;
            adopt(buffer, *it->second);
        }
    }
    for (const auto& [buffer, version] : made.versions)
        if (!version->in_list)
            make_current(*buffer, version);
    outputs.lists.push_back(&list);
}

void Recorder::adopt(Resource& buffer, const DynamicVersion& version) {
    DynamicVersion* own = device_.take_version(buffer);
    if (!own) {
        report("execute_command_list: out of memory for a dynamic buffer's version");
        return;
    }
    std::memcpy(own->mapped, version.mapped, buffer.desc.Width);
    make_current(buffer, own);
}

void Recorder::Outputs::reserve_like(const Outputs& other) {
    used.reserve(other.used.size());
    queries.reserve(other.queries.size());
    versions.reserve(other.versions.size());
    replaced.reserve(other.replaced.size());
    chunks.reserve(other.chunks.size());
    pools.reserve(other.pools.size());
    lists.reserve(other.lists.size());
}

void Recorder::Outputs::clear() {
    used.clear();
    queries.clear();
    versions.clear();
    replaced.clear();
    chunks.clear();
    pools.clear();
    lists.clear();
}

RecordedList::~RecordedList() {
    // Played lists go after the submission that played them returned (it holds them until
    // then), so the buffer may be reset as soon as the GPU passes it.
    device.command_pools().give_back(commands, last_use);
    device.give_back(outputs.chunks, last_use);
    device.give_back(outputs.pools, last_use);
    device.give_back_list_uploads(uploads, last_use);
}

ListMemory::~ListMemory() {
    device_.give_back_list_uploads(taken_, 0);
}

DynamicVersion* ListMemory::take(VkDeviceSize size) {
    VkDeviceSize alignment = device_.version_alignment();
    VkDeviceSize stride = (size + alignment - 1) / alignment * alignment;
    if (taken_.chunks.empty() || used_ + stride > taken_.chunks.back().size) {
        UploadChunk chunk;
        if (stride > list_chunk_bytes || !device_.take_list_chunk(chunk))
            return nullptr;
        taken_.chunks.push_back(chunk);
        used_ = 0;
    }
    if (taken_.versions.empty() || versions_used_ == list_version_block) {
        taken_.versions.push_back(device_.take_version_block());
        versions_used_ = 0;
    }
    const UploadChunk& chunk = taken_.chunks.back();
    DynamicVersion& version = taken_.versions.back()[versions_used_++];
    version.buffer = chunk.buffer;
    version.offset = used_;
    version.mapped = chunk.mapped + used_;
    version.in_list = true;
    used_ += stride;
    return &version;
}

ListUploads ListMemory::hand_over() {
    used_ = 0;
    versions_used_ = 0;
    return std::exchange(taken_, {});
}

namespace {

// A list the immediate context carries out record by record may run after the recording's memory
// went on to other lists: the versions its records name move into their buffers' own memory.
void settle_list_versions(Device& device, CommandStream& stream) {
    for (const CommandRecord* record = stream.first(); record; record = stream.next(record)) {
        if (record->command != Command::use_dynamic_version)
            continue;
        // The stream is the list's own: its records may be changed.
        auto& use = const_cast<UseDynamicVersionRecord&>(
            CommandStream::payload<UseDynamicVersionRecord>(record));
        auto* version = static_cast<DynamicVersion*>(use.version);
        if (!version->in_list)
            continue;
        Resource& buffer = backend_of(use.buffer);
        DynamicVersion* own = device.take_version(buffer);
        if (!own) {
            // Out of memory: the buffer keeps the data it had rather than reading freed memory.
            report("finish_command_list: out of memory for a dynamic buffer's version");
            own = buffer.current.load(std::memory_order_acquire);
            use.version = own;
            continue;
        }
        std::memcpy(own->mapped, version->mapped, buffer.desc.Width);
        use.version = own;
    }
}

} // namespace

BackendCommandList* Device::record_list(CommandStream& stream, BackendListMemory* memory) {
    auto* list_memory = static_cast<ListMemory*>(memory);
    // The records are left to the immediate context: they stop naming the recording's memory,
    // which goes back at once.
    auto leave = [&]() -> BackendCommandList* {
        if (list_memory) {
            settle_list_versions(*this, stream);
            ListUploads taken = list_memory->hand_over();
            give_back_list_uploads(taken, 0);
        }
        return nullptr;
    };
    if (removed_ || !make_placeholders())
        return leave();
    uint32_t slot = 1;
    while (slot < recorder_slots && slots_[slot].busy.exchange(true, std::memory_order_acquire))
        ++slot;
    if (slot == recorder_slots)
        return leave();
    Slot& held = slots_[slot];
    VkCommandBuffer commands = pools_->take(VK_COMMAND_BUFFER_LEVEL_SECONDARY);
    if (!commands) {
        held.busy.store(false, std::memory_order_release);
        return leave();
    }
    // A list may be played more than once, and again before the GPU is done with it.
    VkCommandBufferInheritanceInfo inheritance{VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO};
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
    begin.pInheritanceInfo = &inheritance;
    vkBeginCommandBuffer(commands, &begin);
    Recorder& recorder = *held.recorder;
    recorder.begin(commands);
    bool whole = true;
    for (const CommandRecord* record = stream.first(); record && whole;
         record = stream.next(record))
        whole = recorder.record(record);
    recorder.end();
    vkEndCommandBuffer(commands);
    RecordedList* list = nullptr;
    if (whole) {
        list = new RecordedList(*this, commands, std::move(recorder.outputs),
                                list_memory ? list_memory->hand_over() : ListUploads{});
        // The next list of this slot is likely as large: its lists start with room for it.
        recorder.outputs.reserve_like(list->outputs);
    } else {
        pools_->give_back(commands, 0);
        give_back(recorder.outputs.chunks, 0);
        give_back(recorder.outputs.pools, 0);
    }
    recorder.outputs.clear();
    held.busy.store(false, std::memory_order_release);
    return list ? list : leave();
}

bool Device::take_list_chunk(UploadChunk& out) {
    {
        std::lock_guard guard(lock_);
        uint64_t done = completed();
        auto free = std::find_if(free_list_chunks_.begin(), free_list_chunks_.end(),
                                 [&](const UploadChunk& chunk) { return chunk.last_use <= done; });
        if (free != free_list_chunks_.end()) {
            out = *free;
            free_list_chunks_.erase(free);
            return true;
        }
    }
    out = UploadChunk{};
    out.size = list_chunk_bytes;
    return make_host_buffer(list_chunk_bytes,
                            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
                                VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
                            out.buffer, out.memory, out.mapped);
}

void Device::give_back_list_uploads(ListUploads& uploads, uint64_t value) {
    std::lock_guard guard(lock_);
    for (UploadChunk& chunk : uploads.chunks) {
        chunk.last_use = value;
        free_list_chunks_.push_back(chunk);
    }
    uploads.chunks.clear();
    for (auto& block : uploads.versions)
        free_version_blocks_.push_back(std::move(block));
    uploads.versions.clear();
}

std::unique_ptr<DynamicVersion[]> Device::take_version_block() {
    {
        std::lock_guard guard(lock_);
        if (!free_version_blocks_.empty()) {
            std::unique_ptr<DynamicVersion[]> block = std::move(free_version_blocks_.back());
            free_version_blocks_.pop_back();
            return block;
        }
    }
    return std::make_unique<DynamicVersion[]>(list_version_block);
}

bool Device::take_chunk(VkDeviceSize size, UploadChunk& out) {
    {
        std::lock_guard guard(lock_);
        // The pool is in the order chunks came back: the first one is the GPU's oldest.
        if (!free_chunks_.empty() && free_chunks_.front().size >= size &&
            free_chunks_.front().last_use <= completed()) {
            out = free_chunks_.front();
            free_chunks_.erase(free_chunks_.begin());
            return true;
        }
    }
    out = UploadChunk{};
    out.size = size;
    return make_host_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, out.buffer, out.memory,
                            out.mapped);
}

void Device::give_back(std::vector<UploadChunk>& chunks, uint64_t value) {
    for (UploadChunk& chunk : chunks) {
        // A chunk made for one large update goes back to the blocks.
        if (chunk.size > upload_chunk_bytes) {
            retire(value, VK_NULL_HANDLE, chunk.buffer, chunk.memory);
            continue;
        }
        chunk.last_use = value;
        std::lock_guard guard(lock_);
        free_chunks_.push_back(chunk);
    }
    chunks.clear();
}

VkDescriptorPool Device::take_pool() {
    VkDescriptorPool pool = VK_NULL_HANDLE;
    {
        std::lock_guard guard(lock_);
        // The pools are in the order they came back: the first one is the GPU's oldest.
        if (!free_pools_.empty() && free_pools_.front().first <= completed()) {
            pool = free_pools_.front().second;
            free_pools_.erase(free_pools_.begin());
        }
    }
    if (pool) {
        vkResetDescriptorPool(device_, pool, 0);
        return pool;
    }
    const VkDescriptorPoolSize sizes[pooled_kinds] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, pool_descriptors},
        {VK_DESCRIPTOR_TYPE_SAMPLER, pool_descriptors},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, pool_descriptors},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, pool_descriptors},
        {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, pool_descriptors}};
    VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    info.maxSets = pool_sets;
    info.poolSizeCount = pooled_kinds;
    info.pPoolSizes = sizes;
    if (vkCreateDescriptorPool(device_, &info, nullptr, &pool) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return pool;
}

void Device::give_back(std::vector<VkDescriptorPool>& pools, uint64_t value) {
    std::lock_guard guard(lock_);
    for (VkDescriptorPool pool : pools)
        free_pools_.emplace_back(value, pool);
    pools.clear();
}

} // namespace korvalin::d3d11::vulkan
