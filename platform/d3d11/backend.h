// The seam between the layer's front end and what draws: the Vulkan back end, or a test's
// recording double. The front end checks every description and argument before it calls here,
// so a back end sees only valid requests, and it keeps the objects' identities and counts; a
// back end only makes, fills, copies and shows memory.
//
// Ownership: each back-end object belongs to the front-end object that asked for it and is
// destroyed with it (a back end defers the GPU side until the GPU is done with it).
// Threads: instances and devices are called from any thread, as the platform's factory and
// device are; execute, map, unmap and fence_reached come from the thread that owns the immediate
// context, one call at a time; a swap chain is called from the thread that presents.
#pragma once

#include "platform/d3d11/types.h"

namespace korvalin::d3d11 {

class CommandStream;
struct ShaderBlob;

// A shader as a back end runs it (a Vulkan shader module).
class BackendShader {
public:
    virtual ~BackendShader() = default;
};

// The pipeline objects that are plain descriptions to a back end until a draw uses them.
enum class PipelineObject : uint32_t { rasterizer, depth_stencil, blend, sampler, input_layout };

class BackendResource {
public:
    virtual ~BackendResource() = default;
};

// A deferred context's records already carried out into the back end's own commands, played
// by the immediate context's execute where an execute_command_list record names its list.
class BackendCommandList {
public:
    virtual ~BackendCommandList() = default;
};

// A deferred context's own memory for the versions its discards hand out, so that recordings on
// several threads discarding one buffer share nothing; made with the context and destroyed with
// it, used by the thread that records.
class BackendListMemory {
public:
    virtual ~BackendListMemory() = default;
};

class BackendSwapChain {
public:
    virtual ~BackendSwapChain() = default;
    // Whether the window cannot be shown to now (hidden or minimised).
    virtual bool occluded() = 0;
    // Shows the back buffer; the recorded work that draws it has been executed. s_ok, or
    // dxgi_status_occluded when nothing could be shown.
    virtual HResult present(BackendResource* back_buffer, uint32_t sync_interval) = 0;
    // The swap chain's buffer is about to be replaced by one of the new size.
    virtual HResult resize_buffers(uint32_t count, uint32_t width, uint32_t height, Format format,
                                   uint32_t flags) = 0;
    virtual HResult resize_target(const ModeDesc& mode) = 0;
    // output: the adapter's output number, -1 for none.
    virtual HResult set_fullscreen_state(bool fullscreen, int32_t output) = 0;
};

class BackendDevice {
public:
    virtual ~BackendDevice() = default;

    // The description is complete (MipLevels resolved). initial: one entry per subresource, or
    // null.
    virtual HResult create_texture_2d(const Texture2DDesc& desc, const SubresourceData* initial,
                                      BackendResource** out) = 0;
    // The description is complete (MipLevels resolved); initial: one entry per level, or null.
    virtual HResult create_texture_3d(const Texture3DDesc& desc, const SubresourceData* initial,
                                      BackendResource** out) = 0;
    // Buffers: initial holds ByteWidth bytes, or is null.
    virtual HResult create_buffer(const BufferDesc& desc, const void* initial,
                                  BackendResource** out) = 0;
    // Whether a view of the format can be made of the resource; the front end has checked the
    // platform's own rules. What the back end cannot express fails the view's creation.
    virtual bool can_view(BackendResource* resource, Format format) {
        (void)resource;
        (void)format;
        return true;
    }
    // desc is complete: its size is the window's client size where the caller gave 0.
    virtual HResult create_swap_chain(const SwapChainDesc& desc, BackendSwapChain** out) = 0;

    // Carries out the immediate context's records and sends them to the GPU; every query the
    // stream ends receives the fence value that marks its completion.
    virtual void execute(const CommandStream& stream) = 0;
    // Carries out a finished deferred context's records (which start from the default state)
    // into commands of the back end's own, on the thread that finished the list, so that lists
    // finished on several threads are translated at once; the list takes what the recording
    // took of the context's memory (null when it has none). Null when the back end does not, or
    // cannot for this stream: the immediate context then appends the records themselves, which
    // the back end may first point at other versions of the same data.
    virtual BackendCommandList* record_list(CommandStream& stream, BackendListMemory* memory) {
        (void)stream;
        (void)memory;
        return nullptr;
    }
    // A deferred context's memory for its discards; null when the back end keeps none.
    virtual BackendListMemory* create_list_memory() { return nullptr; }
    // Waits for the GPU to finish with the resource unless flags has map_flag_do_not_wait
    // (then dxgi_error_was_still_drawing). A dynamic resource never waits: write_discard gives
    // memory the GPU does not use, write_no_overwrite the memory of the last discard.
    virtual HResult map(BackendResource* resource, uint32_t subresource, Map type, uint32_t flags,
                        MappedSubresource& out) = 0;
    virtual void unmap(BackendResource* resource, uint32_t subresource) = 0;
    // Dynamic buffers, from any context and any thread. A discard (write_discard) hands out in
    // version new memory that the GPU does not read and that no version handed out before and
    // not yet used names; the buffer reads it from where a use_dynamic_version record naming it
    // is carried out, and the version is free again once the GPU is done with it. A no-overwrite
    // map hands back the memory of the version given, or of the buffer's current one when it is
    // null. data receives the memory, of the buffer's size. memory: a deferred context's, whose
    // discards may take their versions from it; null on the immediate context.
    virtual HResult map_dynamic(BackendResource* resource, Map type, void*& version, void*& data,
                                BackendListMemory* memory) = 0;
    // s_ok once the GPU has passed the value, s_false before; dxgi_error_device_removed when the
    // device is lost. Once it is passed, what was destroyed before the work of that value was
    // submitted is freed.
    virtual HResult fence_reached(uint64_t value) = 0;
    // s_ok while the device works.
    virtual HResult removed_reason() = 0;

    // Pipeline objects. The blob is checked and of the shader's stage. A state or input layout
    // needs nothing of a back end before it is drawn with (desc: the description, or the first of
    // count input elements); a back end may still refuse it.
    virtual HResult create_shader(const ShaderBlob& blob, BackendShader** out) = 0;
    virtual HResult create_pipeline_object(PipelineObject, const void*, uint32_t) { return s_ok; }
};

// One factory's view of the machine's adapters.
class BackendInstance {
public:
    virtual ~BackendInstance() = default;
    virtual uint32_t adapter_count() = 0;
    virtual HResult adapter_desc(uint32_t adapter, AdapterDesc& out) = 0;
    // levels: the caller's list, highest first; level receives the first one the adapter meets.
    virtual HResult create_device(uint32_t adapter, uint32_t flags, const uint32_t* levels,
                                  uint32_t level_count, uint32_t& level, BackendDevice** out) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual HResult create_instance(BackendInstance** out) = 0;
};

// The back end that factories made from now on use; null gives the Vulkan back end. A test
// installs its double on the main thread before it makes a factory and removes it afterwards.
void set_backend(Backend* backend);
Backend& current_backend();
Backend& vulkan_backend();

} // namespace korvalin::d3d11
