/*
 * Turns device operations into journal lines, and leaves context pooling and swap chain
 * registration to the RenderDevice base. Lines go through record, which takes lock_. The same
 * mutex guards swap_chains_ and next_fence_ and is not recursive, so an operation that holds it
 * must let go before it records. calls copies the journal, take empties it, and the destructor
 * gives what is left to last_calls. The queries is_occluded, fullscreen_state and back_buffer
 * answer from stored state and write no line.
 */
#include "tests/support/doubles/recording_render_device.h"

#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource_context.h"

#include <cstdio>
#include <cstring>

namespace korvalin::test {

namespace {

// Indexed by command kind, so the order has to follow the resource_command values. A name too few
// would leave a null entry at the end, which is_resource_command would pass to strlen.
constexpr const char* resource_command_names[resource_command_count] = {
    "create_vertex_stream",       "destroy_vertex_stream",  "create_vertex_declaration",
    "destroy_vertex_declaration", "create_index_stream",    "destroy_index_stream",
    "create_shader_program",      "destroy_shader_program", "create_render_target",
    "destroy_render_target",      "create_texture",         "destroy_texture",
    "create_typed_buffer",        "destroy_typed_buffer",   "create_constant_buffer",
    "destroy_constant_buffer"};

bool is_resource_command(const std::string& call) {
    for (const char* name : resource_command_names) {
        u32 length = u32(std::strlen(name));
        // The space must follow the name directly, so a longer word that merely begins with a
        // command name does not match. For "create_texture 0x00000003" the length is 14 and
        // call[14] is the space. The size test comes before the index.
        if (call.compare(0, length, name) == 0 && call.size() > length && call[length] == ' ')
            return true;
    }
    return false;
}

} // namespace

RenderDevice* RecordingRenderDevice::make(void* user, Allocator& allocator, JobDispatcher*) {
    auto* device = make_object<RecordingRenderDevice>(allocator);
    *static_cast<RecordingRenderDevice**>(user) = device;
    return device;
}

RecordingRenderDevice::~RecordingRenderDevice() {
    // The assignment replaces whatever the vector held before. It has to outlive the device, since
    // it is written here, at the very end.
    if (last_calls)
        *last_calls = take();
}

void RecordingRenderDevice::record(std::string line) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(std::move(line));
}

std::vector<std::string> RecordingRenderDevice::calls() const {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
}

std::vector<std::string> RecordingRenderDevice::take() {
    std::lock_guard<std::mutex> hold(lock_);
    // The result is built from the moved vector before hold unlocks, so a line recorded meanwhile
    // lands either in this result or in the emptied journal.
    return std::move(calls_);
}

std::vector<std::string>
RecordingRenderDevice::calls_starting(std::initializer_list<const char*> prefixes) const {
    std::vector<std::string> found;
    // calls() returns a copy, so the lock is free again while the prefixes are compared. The match
    // is on plain text: the prefix "dispatch" also finds "dispatch_resource_contexts 1".
    for (const std::string& call : calls()) {
        for (const char* prefix : prefixes) {
            if (call.compare(0, std::strlen(prefix), prefix) == 0) {
                found.push_back(call);
                // One match is enough; without the break a call that fits two prefixes would be
                // listed twice.
                break;
            }
        }
    }
    return found;
}

bool RecordingRenderDevice::initialize(const RenderDeviceSettings*) {
    record("initialize");
    return true;
}

void RecordingRenderDevice::present(i32 swap_chain) {
    record("present " + std::to_string(swap_chain));
}

RenderContext* RecordingRenderDevice::new_context() {
    record("new_context");
    return RenderDevice::new_context();
}

void RecordingRenderDevice::release_context(RenderContext* context) {
    record("release_context");
    RenderDevice::release_context(context);
}

void RecordingRenderDevice::dispatch_resource_contexts(u32 count,
                                                       RenderResourceContext* const* contexts) {
    // Written before the buffers are read, so the command lines follow their dispatch line. Each
    // line takes the lock on its own, so lines from other threads may fall in between.
    record("dispatch_resource_contexts " + std::to_string(count));
    for (u32 i = 0; i < count; ++i) {
        CommandBuffer& commands = contexts[i]->commands();
        commands.rewind();
        CommandRecord command;
        while (commands.next_record(command)) {
            // Every payload but a shader program's starts with {kind, handle}.
            u32 handle = 0;
            // This payload starts with a pointer to the resource, so the handle is read through it
            // and the program must still be alive here. memcpy reads the payload without assuming
            // its alignment.
            if (command.kind == resource_command_create_shader_program) {
                const RenderResource* program;
                std::memcpy(&program, command.payload, sizeof(program));
                handle = program->handle;
            } else {
                // The four bytes of the kind come first, so the handle is bytes 4 to 7.
                std::memcpy(&handle, command.payload + 4, sizeof(handle));
            }
            // A space, "0x" and eight digits make 11 characters, 12 with the terminator.
            char text[16];
            std::snprintf(text, sizeof(text), " 0x%08x", handle);
            // The bound check keeps a kind beyond the table from indexing past its end.
            record((command.kind < resource_command_count ? resource_command_names[command.kind]
                                                          : "unknown") +
                   std::string(text));
        }
    }
}

// The line is written last, with the number of contexts and the sum of their entries: two contexts
// of 3 and 5 entries give "dispatch 2 8". Lines that on_dispatch causes therefore come before it.
void RecordingRenderDevice::dispatch(u32 count, RenderContext* const* contexts) {
    u32 entries = 0;
    for (u32 i = 0; i < count; ++i) {
        entries += contexts[i]->entries().size();
        if (on_dispatch)
            on_dispatch(*contexts[i]);
    }
    record("dispatch " + std::to_string(count) + " " + std::to_string(entries));
}

RenderResourceContext* RecordingRenderDevice::new_resource_context() {
    record("new_resource_context");
    return RenderDevice::new_resource_context();
}

void RecordingRenderDevice::release_resource_context(RenderResourceContext* context) {
    record("release_resource_context");
    RenderDevice::release_resource_context(context);
}

void RecordingRenderDevice::swap_chain_changed(i32 swap_chain) {
    record("swap_chain_changed " + std::to_string(swap_chain));
}

u32 RecordingRenderDevice::create_swap_chain(RenderWindow* window, bool fullscreen_flag) {
    u32 index = 0;
    BackBufferTarget* back_buffer;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // A slot without a back buffer is free. With slots 0 and 2 in use and 1 destroyed, the new
        // chain gets index 1; with no gap the vector grows.
        while (index < swap_chains_.size() && swap_chains_[index].back_buffer)
            ++index;
        if (index == swap_chains_.size())
            swap_chains_.emplace_back();
        swap_chains_[index].window = window;
        swap_chains_[index].back_buffer = std::make_unique<BackBufferTarget>();
        // The target lives on the heap, so this pointer stays good after the lock is released,
        // even if the vector grows.
        back_buffer = swap_chains_[index].back_buffer.get();
    }
    back_buffer->window = window;
    back_buffer->width = back_buffer_width;
    back_buffer->height = back_buffer_height;
    back_buffer->pixel_format = 0;
    record("create_swap_chain " + std::to_string(index) + (fullscreen_flag ? " fullscreen" : ""));
    // The base receives the back buffer only once its window and size are filled in.
    add_swap_chain(i32(index), back_buffer);
    return index;
}

void RecordingRenderDevice::destroy_swap_chain(u32 swap_chain) {
    record("destroy_swap_chain " + std::to_string(swap_chain));
    // The base lets go of the chain's resources first, because clearing the slot below frees the
    // back buffer it was given. The slot itself stays in the vector, so the other chains keep
    // their indices.
    release_swap_chain_resources(i32(swap_chain));
    std::lock_guard<std::mutex> hold(lock_);
    if (swap_chain < swap_chains_.size())
        swap_chains_[swap_chain] = SwapChain{};
}

BackBufferTarget* RecordingRenderDevice::back_buffer(u32 swap_chain) {
    std::lock_guard<std::mutex> hold(lock_);
    // Null both for an index past the end and for a destroyed chain. The device keeps ownership,
    // and the pointer dies with the chain.
    return swap_chain < swap_chains_.size() ? swap_chains_[swap_chain].back_buffer.get() : nullptr;
}

void RecordingRenderDevice::resize_swap_chain(RenderWindow*, u32 width, u32 height) {
    record("resize_swap_chain " + std::to_string(width) + " " + std::to_string(height));
}

void RecordingRenderDevice::set_fullscreen(RenderWindow*, bool fullscreen_flag, u32 output) {
    record("set_fullscreen " + std::to_string(int(fullscreen_flag)) + " " + std::to_string(output));
}

void RecordingRenderDevice::set_resolution(RenderWindow*, u32 width, u32 height) {
    record("set_resolution " + std::to_string(width) + " " + std::to_string(height));
}

void RecordingRenderDevice::set_vsync(u32 swap_chain, bool vsync) {
    record("set_vsync " + std::to_string(swap_chain) + " " + std::to_string(int(vsync)));
}

void RecordingRenderDevice::clear_render_targets() {
    record("clear_render_targets");
}

void RecordingRenderDevice::read_texture(RenderResource*, Allocator*, void**, bool swap_red_blue) {
    record("read_texture " + std::to_string(int(swap_red_blue)));
}

void RecordingRenderDevice::write_texture(RenderResource*, const void*) {
    record("write_texture");
}

GpuFence* RecordingRenderDevice::create_gpu_fence() {
    u64 fence;
    {
        std::lock_guard<std::mutex> hold(lock_);
        fence = next_fence_++;
    }
    record("create_gpu_fence " + std::to_string(fence));
    // The number itself travels as the pointer, so it must not be dereferenced. Counting from 1
    // keeps the first fence from being null.
    return reinterpret_cast<GpuFence*>(fence);
}

void RecordingRenderDevice::wait_gpu_fence(GpuFence* fence) {
    record("wait_gpu_fence " + std::to_string(reinterpret_cast<u64>(fence)));
}

bool RecordingRenderDevice::is_occluded(u32 swap_chain) {
    return i32(swap_chain) == occluded.load();
}

bool RecordingRenderDevice::fullscreen_state(bool& fullscreen_flag, RenderWindow* window) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const SwapChain& entry : swap_chains_) {
        // Destroyed slots hold a null window, so a null argument must not match them. When no
        // chain matches, fullscreen_flag is left as it was.
        if (entry.window && entry.window == window) {
            fullscreen_flag = fullscreen.load();
            return true;
        }
    }
    return false;
}

// Drops a call that is a resource command line or contains one of the pool operation names.
// "dispatch 2 8" stays, since it lacks the longer "dispatch_resource_contexts"; a line for an
// "unknown" command stays too.
std::vector<std::string> without_context_traffic(const std::vector<std::string>& calls) {
    std::vector<std::string> kept;
    for (const std::string& call : calls) {
        bool traffic = is_resource_command(call);
        for (const char* name : {"new_context", "release_context", "new_resource_context",
                                 "release_resource_context", "dispatch_resource_contexts"})
            traffic = traffic || call.find(name) != std::string::npos;
        if (!traffic)
            kept.push_back(call);
    }
    return kept;
}

} // namespace korvalin::test
