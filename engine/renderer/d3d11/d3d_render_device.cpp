/*
 * Drives the Direct3D 11 device: it picks an adapter, makes the device and its immediate context,
 * keeps a slot per swap chain and sends sorted render entries to the GPU. initialize has to
 * succeed before a swap chain can be made, because its first frame is prepared through the
 * executor made there. A frame runs from dispatch, which gathers the contexts into one sorted
 * array, through execute_sorted, which plays it directly or records it in batches on deferred
 * contexts, to present, which prepares the next frame. The executors share one resource manager,
 * so they are deleted before it.
 */
#include "renderer/d3d11/d3d_render_device.h"

#include "foundation/fatal_error.h"
#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/id_hash.h"
#include "foundation/threads/job_dispatcher.h"
#include "renderer/core/render_globals.h"
#include "renderer/core/render_settings.h"
#include "renderer/core/render_window.h"
#include "renderer/d3d11/d3d_render_context_executor.h"
#include "renderer/d3d11/d3d_resource_manager.h"
#include "renderer/d3d11/render_device_settings.h"
#include "renderer/resources/render_resource_context.h"

#include <cstdio>
#include <cstring>
#include <thread>

namespace korvalin {

using namespace d3d11;

namespace {

constexpr u32 handle_kind_render_target = 1;

// Works in place on pixels of four bytes, and count is in pixels, not bytes. Bytes 0 and 2 change
// places while 1 and 3 stay: 10 20 30 40 becomes 30 20 10 40.
void swap_red_blue(u8* pixels, u64 count) {
    for (u64 i = 0; i < count; ++i) {
        u8 red = pixels[i * 4];
        pixels[i * 4] = pixels[i * 4 + 2];
        pixels[i * 4 + 2] = red;
    }
}

// Bytes of one row as the engine counts them: the format's bits per pixel times the width.
u32 engine_row_bytes(Format format, u32 width) {
    // Multiplying before dividing keeps formats of less than a byte per pixel right: 4 bits at a
    // width of 6 give 24 / 8 = 3 bytes, where dividing first would give 0.
    return bits_per_pixel(format) * width / 8;
}

} // namespace

// A level outside the list gives an empty string rather than null, so the result can be printed or
// stored without a check.
const char* feature_level_name(u32 level) {
    switch (level) {
    case feature_level::level_9_1:
        return "DX9_1";
    case feature_level::level_9_2:
        return "DX9_2";
    case feature_level::level_9_3:
        return "DX9_3";
    case feature_level::level_10_0:
        return "DX10_0";
    case feature_level::level_10_1:
        return "DX10_1";
    case feature_level::level_11_0:
        return "DX11_0";
    default:
        return "";
    }
}

// Makes the parts that need no device yet; the device, its context and the executor come with
// initialize. A missing factory is only logged here: choose_adapter then finds nothing and
// initialize returns false.
D3DRenderDevice::D3DRenderDevice(JobDispatcher* jobs)
    : allocator_("D3DRenderDevice", default_allocator()), jobs_(jobs), swap_chains_(allocator_),
      batch_executors_(allocator_), sort_entries_(allocator_) {
    resources_ = make_object<D3DResourceManager>(allocator_, *this, allocator_);
    if (!resources_)
        show_fatal_error("Out of memory for the render device");
    if (failed(create_factory(factory_.put())))
        log_info("D3DRenderDevice", "The graphics layer could not list the adapters");
    stereo_available_ = nvapi::initialize() == nvapi::ok;
}

// The order matters. Swap chains go first, while the resource manager that holds their back
// buffers is still there, then the executors, which refer to the manager. Clearing and flushing
// the context makes it let go of bound objects before the manager, the context and the device are
// released in turn.
D3DRenderDevice::~D3DRenderDevice() {
    if (stereo_handle_)
        nvapi::stereo_destroy_handle(stereo_handle_);
    for (u32 i = 0; i < swap_chains_.size(); ++i) {
        if (swap_chains_[i].in_use)
            destroy_swap_chain(i);
    }
    delete_object(allocator_, executor_);
    release_batch_executors();
    if (context_) {
        context_->clear_state();
        context_->flush();
    }
    delete_object(allocator_, resources_);
    swap_chains_.clear();
    context_.reset();
    device_.reset();
    fullscreen_output_.reset();
    adapter_.reset();
    factory_.reset();
}

// Leaves adapter_ null when there is no factory or no usable adapter. Adapters that give no
// description are not counted, so adapter_index counts usable ones: if the second of three fails,
// index 1 names the third. An index that matches none, a negative one included, falls back to the
// first usable adapter.
void D3DRenderDevice::choose_adapter(const RenderDeviceSettings& settings) {
    adapter_.reset();
    if (!factory_)
        return;
    Ref<Adapter> first;
    i32 counted = 0;
    for (u32 i = 0;; ++i) {
        Ref<Adapter> adapter;
        if (factory_->enum_adapters(i, adapter.put()) == dxgi_error_not_found)
            break;
        AdapterDesc desc;
        if (!adapter || failed(adapter->get_desc(&desc)))
            continue;
        if (counted == 0)
            first = adapter;
        if (counted == settings.adapter_index)
            adapter_ = adapter;
        ++counted;
    }
    if (!adapter_ && first) {
        log_info("D3DRenderDevice", "adapter_index %d names no adapter: adapter 0 is used",
                 settings.adapter_index);
        adapter_ = first;
    }
}

// Can be called again: the executors and the old device are dropped before the new ones are made.
// Returns false with a text in failure_ when there is no adapter or no device; a feature level
// below the asked minimum, or lack of memory, is a fatal error instead.
bool D3DRenderDevice::initialize(const RenderDeviceSettings* settings) {
    RenderDeviceSettings defaults;
    const RenderDeviceSettings& asked = settings ? *settings : defaults;
    vsync_ = asked.vsync;
    failure_[0] = 0;
    choose_adapter(asked);
    if (!adapter_) {
        std::snprintf(failure_, sizeof failure_, "No graphics adapter was found");
        log_info("D3DRenderDevice", "%s", failure_);
        // This return comes before anything is torn down, so a device from an earlier call is
        // still in place.
        return false;
    }
    // An output number the adapter does not have leaves fullscreen_output_ as it was. If that is
    // null, the system chooses the output when a swap chain goes fullscreen.
    for (u32 i = 0;; ++i) {
        Ref<Output> output;
        if (adapter_->enum_outputs(i, output.put()) == dxgi_error_not_found)
            break;
        if (i32(i) == asked.fullscreen_output)
            fullscreen_output_ = output;
    }
    adapter_->get_desc(&adapter_desc_);

    // The executors hold raw pointers to contexts and device objects, so they go before the
    // context and the device do, and the resource manager is told to give up the device while it
    // still exists.
    delete_object(allocator_, executor_);
    executor_ = nullptr;
    release_batch_executors();
    resources_->set_device(nullptr);
    context_.reset();
    device_.reset();
    // Ordered from highest to lowest, because device creation takes the first level in the list
    // that the adapter supports.
    const u32 levels[] = {feature_level::level_11_0, feature_level::level_10_1,
                          feature_level::level_10_0, feature_level::level_9_3};
    u32 flags = asked.debug ? create_device_flag::debug : 0;
    // With an explicit adapter the driver type must be unknown; Direct3D refuses any other type
    // beside a given adapter.
    HResult result = create_device(adapter_.get(), DriverType::unknown, nullptr, flags, levels, 4,
                                   sdk_version, device_.put(), &feature_level_, context_.put());
    if (failed(result)) {
        std::snprintf(failure_, sizeof failure_,
                      "The graphics device could not be created on \"%s\" (error 0x%08x)",
                      adapter_desc_.Description, u32(result));
        log_info("D3DRenderDevice", "%s", failure_);
        return false;
    }
    // Levels compare as plain numbers, a higher level being a larger value: a card at 10_0 with a
    // minimum of 11_0 stops here.
    if (feature_level_ < u32(asked.minimum_feature_level))
        show_fatal_error("Requires a graphics card that supports at least feature level: %s",
                         feature_level_name(u32(asked.minimum_feature_level)));
    sample_count_ = u32(asked.sample_count);
    sample_quality_ = u32(asked.sample_quality);
    if (stereo_available_) {
        bool enabled = false;
        if (nvapi::stereo_is_enabled(&enabled) == nvapi::ok && enabled)
            nvapi::stereo_create_handle(device_.get(), &stereo_handle_);
    }
    resources_->set_device(device_.get());
    executor_ = make_object<D3DRenderContextExecutor>(allocator_, *this, *resources_, allocator_);
    if (!executor_)
        show_fatal_error("Out of memory for the render device");
    executor_->set_context(context_.get());
    return true;
}

// Slots whose swap chain could not be made are passed over, so callers may use entry->swap_chain
// without a check. The pointer is good only until swap_chains_ grows, which can move the entries.
D3DRenderDevice::SwapChainEntry* D3DRenderDevice::entry_of(RenderWindow* window) {
    for (SwapChainEntry& entry : swap_chains_) {
        if (entry.in_use && entry.window == window && entry.swap_chain)
            return &entry;
    }
    return nullptr;
}

// Returns the slot's index, which names the window's swap chain in present and destroy_swap_chain.
// A failed creation still takes a slot, with neither swap chain nor back buffer: present then does
// nothing for it and is_occluded reports true. The chain always starts windowed and is switched to
// fullscreen afterwards.
u32 D3DRenderDevice::create_swap_chain(RenderWindow* window, bool fullscreen) {
    SwapChainDesc desc;
    desc.BufferDesc.Format = Format::r8g8b8a8_unorm;
    desc.SampleDesc = {sample_count_, sample_quality_};
    desc.BufferUsage = dxgi_usage::shader_input | dxgi_usage::render_target_output;
    desc.BufferCount = 2;
    desc.OutputWindow = window ? window->handle() : 0;
    desc.Windowed = true;
    desc.SwapEffect = SwapEffect::discard;
    desc.Flags = swap_chain_flag::allow_mode_switch;
    Ref<SwapChain> swap_chain;
    HResult result = factory_ ? factory_->create_swap_chain(device_.get(), &desc, swap_chain.put())
                              : e_invalid_arg;
    if (failed(result)) {
        log_info("D3DRenderDevice",
                 "A swap chain could not be made for a window (error 0x%08x): it shows nothing",
                 u32(result));
    } else {
        factory_->make_window_association(desc.OutputWindow, 0);
        if (fullscreen)
            swap_chain->set_fullscreen_state(true, fullscreen_output_.get());
    }

    // The first free slot is used again before the array grows, so the indices of other windows
    // never shift. With slots 0 and 2 in use, the new chain gets 1.
    u32 index = 0;
    while (index < swap_chains_.size() && swap_chains_[index].in_use)
        ++index;
    if (index == swap_chains_.size() && !swap_chains_.resize(index + 1))
        show_fatal_error("Out of memory for a swap chain");
    SwapChainEntry& entry = swap_chains_[index];
    entry.window = window;
    entry.swap_chain = swap_chain;
    entry.in_use = true;
    entry.occluded = false;
    entry.back_buffer = nullptr;
    if (!swap_chain)
        return index;

    auto* back_buffer = make_object<BackBufferTarget>(allocator_);
    if (!back_buffer)
        show_fatal_error("Out of memory for a swap chain");
    back_buffer->window = window;
    back_buffer->handle = handle_pool().allocate(handle_kind_render_target);
    entry.back_buffer = back_buffer;
    resources_->create(*back_buffer);
    add_swap_chain(i32(index), back_buffer);
    // The first frame is prepared as a present prepares the next one, without presenting a
    // buffer nothing has drawn yet (headless, it would be written as a black frame).
    executor_->begin_frame();
    resources_->clear_render_targets(*context_, i32(index));
    return index;
}

// Does nothing for a free slot, so destroying twice does no harm. Fullscreen is left first,
// because DXGI does not allow a swap chain to be released while it is fullscreen.
void D3DRenderDevice::destroy_swap_chain(u32 index) {
    if (index >= swap_chains_.size() || !swap_chains_[index].in_use)
        return;
    SwapChainEntry& entry = swap_chains_[index];
    if (entry.swap_chain)
        entry.swap_chain->set_fullscreen_state(false, nullptr);
    if (BackBufferTarget* back_buffer = entry.back_buffer) {
        release_swap_chain_resources(i32(index));
        resources_->destroy(back_buffer->kind, back_buffer->handle);
        // The pool takes back a slot number, so the other bits of the handle are masked off.
        handle_pool().free(back_buffer->handle & render_handle_slot_mask);
        delete_object(allocator_, back_buffer);
    }
    // Dropping the swap chain reference comes last, after the resources made on its buffers were
    // released; the blank entry also marks the slot free.
    entry = SwapChainEntry{};
}

// While the window is occluded, later calls present with the test flag, which shows nothing and
// only asks whether the window can be seen again. Once the answer is no longer occluded, the next
// call presents normally. The upload rings and the targets are reset for a new frame only when the
// window was not found occluded.
void D3DRenderDevice::present(i32 index) {
    if (index < 0 || u32(index) >= swap_chains_.size())
        return;
    SwapChainEntry& entry = swap_chains_[u32(index)];
    if (!entry.in_use || !entry.swap_chain)
        return;
    HResult result = entry.swap_chain->present(vsync_ ? 1 : 0, entry.occluded ? present::test : 0);
    entry.occluded = result == dxgi_status_occluded;
    if (entry.occluded)
        return;
    executor_->begin_frame();
    resources_->clear_render_targets(*context_, index);
}

// The executor's mirrors compare raw pointers. Resource work may replace objects, and a new one
// could have the address of an old one and be taken for already bound, so the mirrors are
// forgotten first. The contexts then run in the order given.
void D3DRenderDevice::dispatch_resource_contexts(u32 count,
                                                 RenderResourceContext* const* contexts) {
    if (executor_)
        executor_->reset();
    for (u32 i = 0; i < count; ++i)
        resources_->execute(*contexts[i]);
}

// The executor only borrows its deferred context, so the pointer is read before the executor is
// deleted and the reference is released after it.
void D3DRenderDevice::release_batch_executors() {
    for (D3DRenderContextExecutor* executor : batch_executors_) {
        DeviceContext* context = &executor->context();
        delete_object(allocator_, executor);
        context->release();
    }
    batch_executors_.clear();
}

namespace {

// Cuts the sorted entries of a parallel dispatch into batches.
constexpr BatchPolicy dispatch_policy{20, 10, 1};

// One batch: its executor, and the state blocks that come before its first entry, which it
// replays (without their clears) so that it starts from the state they built up.
struct DispatchBatch {
    D3DRenderContextExecutor* executor;
    const SortEntry* entries; // all of them
    const u32* state_blocks;  // indices of the state-block entries, in order
    u32 state_block_count;    // of them before the batch's first entry
};

// Runs on a job thread and touches the batch's own executor and deferred context. Earlier state
// blocks are replayed first, because a deferred context starts with no state from the batches
// before it. The result is a command list that the dispatching thread plays later.
void parallel_dispatch_job(const JobDecl* slice) {
    const SortEntry* entries = slice->argument<const SortEntry>(0);
    const DispatchBatch& batch = *slice->argument<const DispatchBatch>(1);
    D3DRenderContextExecutor& executor = *batch.executor;
    for (u32 i = 0; i < batch.state_block_count; ++i) {
        const SortEntry& block = batch.entries[batch.state_blocks[i]];
        executor.play_state(*block.stream, block.offset, block.offset + block.size);
    }
    executor.execute(slice->count, entries);
    executor.finish_command_list();
}

} // namespace

// sort_entries_ is a member, so its memory serves again in the next dispatch. Without an executor
// the call does nothing.
void D3DRenderDevice::dispatch(u32 count, RenderContext* const* contexts) {
    if (!executor_)
        return;
    gather_sort_entries(sort_entries_, count, contexts);
    execute_sorted(sort_entries_.size(), sort_entries_.data());
}

// Deferred recording needs a boolean capability that is set to true; the kind is checked before
// the value is read. When dispatch_deferred returns false it has played nothing, so the whole
// array can still go through the immediate context without drawing anything twice.
void D3DRenderDevice::execute_sorted(u32 count, const SortEntry* entries) {
    if (!executor_ || count == 0)
        return;
    const RenderCaps* caps = render_caps();
    const RenderVariant* cap = caps ? caps->find(IdHash32("use_deferred_contexts").id) : nullptr;
    bool deferred = cap && cap->kind == render_variant_bool && cap->boolean;
    if (deferred && dispatch_deferred(count, entries))
        return;
    executor_->execute(count, entries);
    executor_->commit_input_layouts();
}

// Records the entries in batches and plays the resulting lists in batch order, so the sorted order
// holds whichever batch finishes first. Each false return comes before any recording begins.
// Executors made before such a return are kept for a later try.
bool D3DRenderDevice::dispatch_deferred(u32 n, const SortEntry* entries) {
    u32 size = batch_size(n, dispatch_policy);
    u32 batches = batch_count(n, dispatch_policy);
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<DispatchBatch> work(temp);
    PodArray<u32> state_blocks(temp);
    if (!work.resize(batches))
        return false;
    for (u32 i = 0; i < n; ++i)
        if (entries[i].flags & sort_entry_state_block)
            state_blocks.push_back(i);

    // Batch b takes the kept executor b; the ones missing are made, each with its own deferred
    // context, and kept for later dispatches.
    while (batch_executors_.size() < batches) {
        DeviceContext* context = nullptr;
        if (failed(device_->create_deferred_context(0, &context)))
            context = nullptr;
        auto* executor = context ? make_object<D3DRenderContextExecutor>(allocator_, *this,
                                                                         *resources_, allocator_)
                                 : nullptr;
        // The array's size tells whether the push worked. One check thus covers a missing context,
        // a missing executor and a failed push, and whatever was made for this round is released
        // again.
        u32 kept = batch_executors_.size();
        if (executor)
            batch_executors_.push_back(executor);
        if (batch_executors_.size() == kept) {
            delete_object(allocator_, executor);
            if (context)
                context->release();
            log_info("D3DRenderDevice", "No deferred context: the frame is drawn on the "
                                        "immediate context");
            return false;
        }
        executor->set_context(context);
    }
    // Counts the state blocks before each batch's first entry; the cursor only moves forward,
    // since batch starts rise. With a batch size of 20 and state blocks at 0, 5 and 25, batches 0,
    // 1 and 2 get counts of 0, 2 and 3. A block that is itself the first entry is not counted,
    // because execute plays it.
    u32 block = 0;
    for (u32 b = 0; b < batches; ++b) {
        while (block < state_blocks.size() && state_blocks[block] < b * size)
            ++block;
        batch_executors_[b]->begin_batch();
        work[b] = {batch_executors_[b], entries, state_blocks.data(), block};
    }

    JobDecl job;
    job.init("parallel_dispatch_job");
    job.set_function(parallel_dispatch_job);
    // The first argument advances by one SortEntry per item, so a slice sees its own first entry;
    // the second advances once per batch. The const_cast only suits the job interface, as the job
    // reads the entries without changing them.
    job.set_argument(0, const_cast<SortEntry*>(entries), sizeof(SortEntry), 0);
    job.set_argument(1, work.data(), sizeof(DispatchBatch), job_argument_per_batch);
    job.set_count(n);
    if (jobs_) {
        // The code below reads the command lists straight away, and work and state_blocks live in
        // this function's temporary memory, so run must not return before the batches are done.
        jobs_->run(job, dispatch_policy);
    } else {
        for (u32 b = 0; b < batches; ++b) {
            // The last slice takes what remains: 50 entries in three batches of 20 give 20, 20 and
            // 10.
            JobDecl part = JobDecl::slice(job, b, b * size, b + 1 < batches ? size : n - b * size);
            parallel_dispatch_job(&part);
        }
    }

    // Input layouts are committed here, on the dispatching thread and one executor after another,
    // because the recording jobs only put them in their own pending lists.
    for (DispatchBatch& batch : work) {
        if (batch.executor->command_list())
            context_->execute_command_list(batch.executor->command_list(), false);
        batch.executor->release_command_list();
        batch.executor->commit_input_layouts();
    }
    // Played lists leave the immediate context cleared: its executor forgets what it bound.
    executor_->reset();
    return true;
}

// The executor is reset and the context flushed so that neither a binding nor a delayed
// destruction still holds the old back buffer; resize_buffers fails while one is held. The
// resources tied to this chain are made again afterwards, once the new size is stored in the back
// buffer record.
void D3DRenderDevice::resize_swap_chain(RenderWindow* window, u32 width, u32 height) {
    SwapChainEntry* entry = entry_of(window);
    if (!entry)
        return;
    SwapChainDesc desc;
    entry->swap_chain->get_desc(&desc);
    executor_->reset();
    context_->flush();
    PodArray<RenderResource*> resources(allocator_);
    swap_chain_resources(resources, index_of(*entry));
    // The views of the old buffers go first: the swap chain keeps its buffers while they are held.
    resources_->release_resources(resources);
    entry->swap_chain->resize_buffers(desc.BufferCount, width, height, desc.BufferDesc.Format,
                                      swap_chain_flag::allow_mode_switch);
    entry->back_buffer->width = width;
    entry->back_buffer->height = height;
    resources_->recreate_resources(resources);
}

// The output matters only when entering fullscreen. A number the adapter does not have keeps the
// output chosen earlier. The switch is skipped when the chain is already fullscreen on that
// output, while fullscreen on another one moves it.
void D3DRenderDevice::set_fullscreen(RenderWindow* window, bool fullscreen, u32 output) {
    SwapChainEntry* entry = entry_of(window);
    if (!entry)
        return;
    log_info("D3DRenderDevice::set_fullscreen", "output %i state: %s", i32(output),
             fullscreen ? "true" : "false");
    bool is_fullscreen = false;
    if (!fullscreen) {
        entry->swap_chain->get_fullscreen_state(&is_fullscreen, nullptr);
        if (is_fullscreen)
            entry->swap_chain->set_fullscreen_state(false, nullptr);
        return;
    }
    for (u32 i = 0; adapter_; ++i) {
        Ref<Output> candidate;
        if (adapter_->enum_outputs(i, candidate.put()) == dxgi_error_not_found)
            break;
        if (i == output) {
            fullscreen_output_ = candidate;
            break;
        }
    }
    Ref<Output> target;
    entry->swap_chain->get_fullscreen_state(&is_fullscreen, target.put());
    if (!is_fullscreen || target.get() != fullscreen_output_.get())
        entry->swap_chain->set_fullscreen_state(true, fullscreen_output_.get());
}

// Starts from the current mode, so format and refresh rate stay as they are. resize_target changes
// the window or the display mode, not the buffers; those change in resize_swap_chain.
void D3DRenderDevice::set_resolution(RenderWindow* window, u32 width, u32 height) {
    SwapChainEntry* entry = entry_of(window);
    if (!entry)
        return;
    SwapChainDesc desc;
    entry->swap_chain->get_desc(&desc);
    ModeDesc mode = desc.BufferDesc;
    mode.Width = width;
    mode.Height = height;
    HResult result = entry->swap_chain->resize_target(&mode);
    log_info("D3DRenderDevice::set_resolution", "width: %i height: %i success: %i", i32(width),
             i32(height), result == s_ok ? 1 : 0);
}

// One setting serves all windows, so the index is ignored; it takes effect at the next present.
void D3DRenderDevice::set_vsync(u32, bool vsync) {
    vsync_ = vsync;
}

void D3DRenderDevice::clear_render_targets() {
    if (context_)
        resources_->clear_render_targets(*context_, -1);
}

// Hands back the top level of the first slice as tightly packed rows in memory from the given
// allocator, which the caller must free. On failure *pixels is null. Red and blue are swapped only
// on request and only for the typeless 8-bit RGBA format.
void D3DRenderDevice::read_texture(RenderResource* resource, Allocator* allocator, void** pixels,
                                   bool swap) {
    *pixels = nullptr;
    RenderTargetEntry* entry = resources_->render_target(resource);
    if (!entry || !entry->texture || !device_)
        return;
    Texture2DDesc desc;
    entry->texture->get_desc(&desc);
    Ref<Texture2D> readable = entry->texture;
    // A texture without bindings that the CPU can already read is mapped directly. Any other is
    // copied to a staging texture, which Direct3D allows no bind flags; size, levels and format
    // stay the same, as copy_resource requires.
    bool in_place = desc.BindFlags == 0 && desc.Usage != Usage::default_usage &&
                    (desc.CPUAccessFlags & cpu_access::read);
    if (!in_place) {
        Texture2DDesc staging = desc;
        staging.Usage = Usage::staging;
        staging.BindFlags = 0;
        staging.CPUAccessFlags = cpu_access::read;
        staging.MiscFlags = 0;
        if (failed(device_->create_texture_2d(&staging, nullptr, readable.put())))
            return;
        context_->copy_resource(readable.get(), entry->texture.get());
    }
    MappedSubresource mapped;
    // Mapping for reading waits until the GPU has finished the copy, so this call can stall the
    // frame.
    if (failed(context_->map(readable.get(), 0, Map::read, 0, &mapped)))
        return;
    u32 row = engine_row_bytes(desc.Format, desc.Width);
    u64 size = u64(row) * desc.Height;
    auto* out = static_cast<u8*>(allocator->allocate(size, 4).pointer);
    if (out) {
        const auto* from = static_cast<const u8*>(mapped.pData);
        // The driver may pad its rows. At 32 bits and a width of 100 a row has 400 bytes; if the
        // mapped pitch is 512, each row is copied on its own and the 112 bytes of padding are left
        // out.
        if (mapped.RowPitch == row) {
            std::memcpy(out, from, size);
        } else {
            for (u32 y = 0; y < desc.Height; ++y)
                std::memcpy(out + u64(y) * row, from + u64(y) * mapped.RowPitch, row);
        }
        if (swap && desc.Format == Format::r8g8b8a8_typeless)
            swap_red_blue(out, size / 4);
        *pixels = out;
    }
    context_->unmap(readable.get(), 0);
}

// Expects tightly packed rows for the full size of the target: at 32 bits and a width of 256 the
// pitch is 4 * 256 = 1024 bytes. Unlike read_texture, it swaps red and blue for the typeless 8-bit
// RGBA format without being asked.
void D3DRenderDevice::write_texture(RenderResource* resource, const void* pixels) {
    RenderTargetEntry* entry = resources_->render_target(resource);
    if (!entry || !entry->texture || !device_ || !pixels)
        return;
    Texture2DDesc desc;
    entry->texture->get_desc(&desc);
    u32 pitch = bits_per_pixel(desc.Format) / 8 * (desc.Width ? desc.Width : 1);
    u64 size = u64(pitch) * desc.Height;
    // The swap happens in a copy: the caller's pixels may be read again, or be constant.
    u8* swapped = nullptr;
    if (desc.Format == Format::r8g8b8a8_typeless) {
        swapped = static_cast<u8*>(allocator_.allocate(size, 4).pointer);
        if (!swapped)
            return;
        std::memcpy(swapped, pixels, size);
        swap_red_blue(swapped, size / 4);
        pixels = swapped;
    }
    // Level 0 of slice 0 is written, through a texture of that one subresource.
    Texture2DDesc source_desc = desc;
    source_desc.MipLevels = 1;
    source_desc.ArraySize = 1;
    source_desc.Usage = Usage::default_usage;
    source_desc.BindFlags = 0;
    source_desc.CPUAccessFlags = 0;
    source_desc.MiscFlags = 0;
    SubresourceData initial{pixels, pitch, 0};
    Ref<Texture2D> source;
    if (succeeded(device_->create_texture_2d(&source_desc, &initial, source.put())))
        context_->copy_subresource_region(entry->texture.get(), 0, 0, 0, 0, source.get(), 0,
                                          nullptr);
    // Creating a texture copies its initial data at once, so the swapped pixels can be freed even
    // though the GPU copy may not have run yet.
    allocator_.deallocate(swapped);
}

// An event query has no begin: it is ended here and is passed once the GPU has finished the
// commands issued before it. The caller owns the returned reference and gives it up through
// wait_gpu_fence.
GpuFence* D3DRenderDevice::create_gpu_fence() {
    if (!device_)
        return nullptr;
    QueryDesc desc;
    desc.Query = QueryType::event;
    Ref<Query> query;
    if (failed(device_->create_query(&desc, query.put())))
        return nullptr;
    context_->end(query.get());
    return reinterpret_cast<GpuFence*>(query.detach());
}

// Takes over the fence's reference and releases it on return, so a fence can be waited for only
// once. A null fence returns at once.
void D3DRenderDevice::wait_gpu_fence(GpuFence* fence) {
    if (!fence)
        return;
    Ref<Query> query = Ref<Query>::adopt(reinterpret_cast<Query*>(fence));
    for (;;) {
        // Zero flags let the query flush pending commands; otherwise the wait could spin on work
        // never sent to the GPU. A result that is neither s_ok nor a failure means not finished
        // yet, and a failure such as a lost device ends the wait.
        HResult result = context_->get_data(query.get(), nullptr, 0, 0);
        if (result == s_ok)
            return;
        if (failed(result)) {
            log_info("D3DRenderDevice", "A GPU fence can no longer be passed (error 0x%08x)",
                     u32(result));
            return;
        }
        std::this_thread::yield();
    }
}

bool D3DRenderDevice::is_occluded(u32 index) {
    if (index >= swap_chains_.size() || !swap_chains_[index].in_use)
        return false;
    return swap_chains_[index].occluded || !swap_chains_[index].swap_chain;
}

// fullscreen is written only when true is returned; otherwise the caller's value stays untouched.
bool D3DRenderDevice::fullscreen_state(bool& fullscreen, RenderWindow* window) {
    SwapChainEntry* entry = entry_of(window);
    bool state = false;
    if (!entry || failed(entry->swap_chain->get_fullscreen_state(&state, nullptr)))
        return false;
    fullscreen = state;
    return true;
}

SwapChain* D3DRenderDevice::swap_chain(RenderWindow* window) {
    SwapChainEntry* entry = entry_of(window);
    return entry ? entry->swap_chain.get() : nullptr;
}

Ref<Output> D3DRenderDevice::output(u32 index) {
    Ref<Output> found;
    if (adapter_ && failed(adapter_->enum_outputs(index, found.put())))
        found.reset();
    return found;
}

// Fills in entries that are already present and adds none. A feature level text that was set
// beforehand is kept, while the stereo entry is always overwritten with whether a stereo handle
// exists.
void D3DRenderDevice::fill_render_caps(RenderSettings& caps) {
    if (RenderVariant* level = caps.find(IdHash32("feature_level").id)) {
        const char* text = level->text();
        if (!text || !text[0])
            level->set_string(feature_level_name(feature_level_), caps.allocator());
    }
    if (RenderVariant* stereo = caps.find(IdHash32("nv_stereo").id))
        stereo->set_bool(stereo_handle_ != nullptr);
}

} // namespace korvalin
