// Stands in for Direct3D 11's device contexts and command lists.
//
// Every context records its calls into its own command stream. The immediate context hands its
// stream to the back end whenever work must reach the GPU: flush, map, a query's answer, and a
// present of a swap chain on its device. A deferred context's stream becomes a command list
// (finish_command_list); execute_command_list appends the list's records to the immediate stream,
// so the list is replayed exactly, as often as it is executed.
//
// Threads: a context is used by one thread at a time; a second thread entering a context that is
// busy ends the process with a message (the platform leaves that undefined). Calls that break the
// platform's rules are dropped and reported (messages.h), as the platform's debug layer would.
#pragma once

#include "platform/d3d11/command_stream.h"
#include "platform/d3d11/resources.h"
#include "platform/d3d11/types.h"
#include "platform/d3d11/unknown.h"

#include <atomic>
#include <memory>
#include <vector>

namespace korvalin::d3d11 {

class BlendState;
class Buffer;
class BackendCommandList;
class BackendListMemory;
class CommandList;
class InputLayout;
class DepthStencilState;
class DepthStencilView;
class RasterizerState;
class SamplerState;
class Shader;
class ShaderResourceView;
class Device;
class Query;
class RenderTargetView;
class Resource;
class UnorderedAccessView;

// D3D11_DEVICE_CONTEXT_TYPE.
enum class ContextType : uint32_t { immediate = 0, deferred = 1 };

class DeviceContext final : public Unknown {
public:
    // The immediate context counts with its device.
    uint32_t add_ref() override;
    uint32_t release() override;

    ContextType get_type() const { return type_; }
    void get_device(Device** out);

    void clear_render_target_view(RenderTargetView* view, const float color[4]);
    // flags: clear::depth and/or clear::stencil; depth within 0 to 1.
    void clear_depth_stencil_view(DepthStencilView* view, uint32_t flags, float depth,
                                  uint8_t stencil);
    // Each channel of the view's format takes its value, converted as a draw would write it.
    void clear_unordered_access_view_float(UnorderedAccessView* view, const float values[4]);
    void copy_resource(Resource* destination, Resource* source);
    // box null: the whole source subresource.
    void copy_subresource_region(Resource* destination, uint32_t destination_subresource,
                                 uint32_t x, uint32_t y, uint32_t z, Resource* source,
                                 uint32_t source_subresource, const Box* box);
    // The data is copied when the call is recorded. Default-usage resources only.
    void update_subresource(Resource* destination, uint32_t subresource, const Box* box,
                            const void* data, uint32_t row_pitch, uint32_t depth_pitch);
    // Staging resources on the immediate context: read, write and read-write (recorded work goes
    // to the GPU first). Dynamic resources for writing: discard gives memory the GPU does not
    // read; no-overwrite (buffers only) the memory of the last discard, beside what the GPU still
    // reads. Dynamic buffers map on deferred contexts too (the upload rings of batch executors
    // need it), where a no-overwrite map needs a discard of the buffer earlier in the same
    // recording; they never wait and send nothing to the GPU.
    HResult map(Resource* resource, uint32_t subresource, Map type, uint32_t flags,
                MappedSubresource* out);
    void unmap(Resource* resource, uint32_t subresource);

    // Event queries have no begin.
    void begin(Query* query);
    void end(Query* query);
    // Immediate context only. An event answers s_ok and writes TRUE (4 bytes) once the GPU has
    // passed the end, s_false before; without async_get_data_do_not_flush the recorded work is
    // sent first. dxgi_error_device_removed once the device is lost.
    HResult get_data(Query* query, void* data, uint32_t size, uint32_t flags);

    // Output merger: render targets 0 to count-1 (at most 8; the others unbound) and the depth
    // view, all of one size; the pixel stage's unordered-access views are unbound.
    void om_set_render_targets(uint32_t count, RenderTargetView* const* views,
                               DepthStencilView* depth);
    // The same, and the pixel stage's unordered-access views in slots uav_start (not below
    // count when there are any) to uav_start + uav_count - 1 (within 8); initial_counts may be
    // null.
    void om_set_render_targets_and_unordered_access_views(
        uint32_t count, RenderTargetView* const* views, DepthStencilView* depth, uint32_t uav_start,
        uint32_t uav_count, UnorderedAccessView* const* uavs, const uint32_t* initial_counts);
    // Null state: the default; null factor: (1, 1, 1, 1).
    void om_set_blend_state(BlendState* state, const float factor[4], uint32_t sample_mask);
    void om_set_depth_stencil_state(DepthStencilState* state, uint32_t stencil_ref);
    void rs_set_state(RasterizerState* state);
    // At most 16 each; viewports of non-negative size with depths within 0 to 1.
    void rs_set_viewports(uint32_t count, const Viewport* viewports);
    void rs_set_scissor_rects(uint32_t count, const Rect* rects);
    // Buffers made with bind::stream_output, at most 4; offsets null: each 0.
    void so_set_targets(uint32_t count, Buffer* const* buffers, const uint32_t* offsets);

    // The six stages' shaders and slots (the platform's VS/HS/DS/GS/PS/CS calls in one form).
    // A shader must be of the stage; slots must lie within the stage's registers (14 constant
    // buffers made with bind::constant_buffer, 128 shader resources, 16 samplers); null entries
    // unbind their slot.
    void set_shader(ShaderStage stage, Shader* shader);
    void set_constant_buffers(ShaderStage stage, uint32_t start, uint32_t count,
                              Buffer* const* buffers);
    void set_shader_resources(ShaderStage stage, uint32_t start, uint32_t count,
                              ShaderResourceView* const* views);
    void set_samplers(ShaderStage stage, uint32_t start, uint32_t count,
                      SamplerState* const* samplers);
    // The compute stage's unordered-access views, slots within 8; initial_counts may be null.
    void cs_set_unordered_access_views(uint32_t start, uint32_t count,
                                       UnorderedAccessView* const* views,
                                       const uint32_t* initial_counts);

    // Input assembler: vertex-buffer slots start to start + count - 1 (within 16; buffers made
    // with bind::vertex_buffer, or null), the index buffer (bind::index_buffer; format r16_uint or
    // r32_uint), the input layout and the topology (primitive_topology).
    void ia_set_vertex_buffers(uint32_t start, uint32_t count, Buffer* const* buffers,
                               const uint32_t* strides, const uint32_t* offsets);
    void ia_set_index_buffer(Buffer* buffer, Format format, uint32_t offset);
    void ia_set_input_layout(InputLayout* layout);
    void ia_set_primitive_topology(uint32_t topology);
    // Draws with what is bound; a draw of no vertices or instances records nothing.
    void draw(uint32_t vertex_count, uint32_t start_vertex);
    void draw_indexed(uint32_t index_count, uint32_t start_index, int32_t base_vertex);
    void draw_instanced(uint32_t vertex_count, uint32_t instance_count, uint32_t start_vertex,
                        uint32_t start_instance);
    void draw_indexed_instanced(uint32_t index_count, uint32_t instance_count, uint32_t start_index,
                                int32_t base_vertex, uint32_t start_instance);
    // The compute stage's shader over the groups (each count within 65535).
    void dispatch(uint32_t x, uint32_t y, uint32_t z);
    // A view of a texture made with bind::render_target and resource_misc::generate_mips.
    void generate_mips(ShaderResourceView* view);

    void flush();
    // Unbinds everything bound; recorded in order with the rest.
    void clear_state();

    void execute_command_list(CommandList* list, bool restore_state);
    // Deferred contexts: the recording so far becomes the list, and the context starts empty.
    HResult finish_command_list(bool restore_state, CommandList** out);

    // The records not yet executed (tests and the back ends' own checks).
    const CommandStream& stream() const { return stream_; }

private:
    friend class Device;
    friend class SwapChain;
    DeviceContext(Device* device, ContextType type);
    ~DeviceContext() override;
    // Hands the recorded work to the back end (immediate context).
    void submit();
    // Sets whether the stream's queries (those of the lists it plays too) have an end recorded
    // and not yet handed over.
    static void mark_queries(const CommandStream& stream, bool recorded);
    // Appends a record naming count objects of one kind after its payload, holding them.
    template <class T>
    bool append_slots(const char* call, Command command, ShaderStage stage, uint32_t start,
                      uint32_t count, uint32_t slots, T* const* objects);
    bool ours(DeviceChild* object);

    // Appends a draw record.
    void record_draw(const DrawRecord& draw);
    // A dynamic buffer's map: see map.
    HResult map_dynamic_buffer(Resource* resource, Map type, MappedSubresource* out);

    class Entry;
    // The dynamic-buffer versions the recording since the last submit or finish took, by
    // buffer: what a no-overwrite map of the buffer continues.
    struct TakenVersion {
        Resource* buffer;
        void* version;
    };
    std::vector<TakenVersion> versions_;
    Device* device_;
    ContextType type_;
    CommandStream stream_;
    // A deferred context's memory for its discards (null when the back end keeps none).
    std::unique_ptr<BackendListMemory> list_memory_;
    std::atomic<bool> busy_{false};
};

class CommandList final : public Unknown {
public:
    const CommandStream& stream() const { return stream_; }
    // The back end's translation of the records, made by the thread that finished the list;
    // null when the back end left them to the immediate context.
    BackendCommandList* backend() const { return backend_.get(); }

private:
    friend class DeviceContext;
    explicit CommandList(Device* device);
    ~CommandList() override;

    Device* device_;
    CommandStream stream_;
    std::unique_ptr<BackendCommandList> backend_;
};

} // namespace korvalin::d3d11
