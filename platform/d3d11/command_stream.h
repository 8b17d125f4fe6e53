// CommandStream: what a device context records, in order, for a back end to carry out later.
//
// The immediate context's stream is handed to the back end whenever work must reach the GPU
// (flush, present, map, a query's answer); a deferred context's stream becomes a command list,
// which the immediate context replays by appending it to its own. Every object a record names is
// held by the stream until the stream is cleared, so the caller may release it at once.
//
// Records are plain structs, 8-byte aligned, read back in order with first and next. One thread
// at a time, as the context that owns the stream.
#pragma once

#include "platform/d3d11/shader_blob.h"
#include "platform/d3d11/types.h"

#include <cstddef>
#include <vector>

namespace korvalin::d3d11 {

class BlendState;
class Buffer;
class CommandList;
class DepthStencilState;
class InputLayout;
class DepthStencilView;
class Query;
class RasterizerState;
class SamplerState;
class Shader;
class ShaderResourceView;
class RenderTargetView;
class UnorderedAccessView;
class Resource;
class Unknown;

enum class Command : uint32_t {
    clear_render_target_view,
    copy_resource,
    copy_subresource_region,
    update_subresource,
    end_query,
    clear_state,
    clear_depth_stencil_view,
    clear_unordered_access_view_float,
    set_render_targets,
    set_blend_state,
    set_depth_stencil_state,
    set_rasterizer_state,
    set_viewports,
    set_scissor_rects,
    set_stream_output_targets,
    set_shader,
    set_constant_buffers,
    set_shader_resources,
    set_samplers,
    set_compute_unordered_access_views,
    set_vertex_buffers,
    set_index_buffer,
    set_input_layout,
    set_primitive_topology,
    draw,
    dispatch,
    generate_mips,
    use_dynamic_version,
    execute_command_list,
};

struct CommandRecord {
    Command command;
    uint32_t size; // of the whole record, header included
};

struct ClearRenderTargetViewRecord {
    RenderTargetView* view;
    float color[4];
};

struct CopyResourceRecord {
    Resource* destination;
    Resource* source;
};

struct CopySubresourceRegionRecord {
    Resource* destination;
    uint32_t destination_subresource;
    uint32_t x, y, z;
    Resource* source;
    uint32_t source_subresource;
    Box box; // always filled: the whole source subresource when the caller gave none
};

// size bytes of rows follow the record, row_pitch apart, depth_pitch between slices.
struct UpdateSubresourceRecord {
    Resource* destination;
    uint32_t subresource;
    Box box;
    uint32_t row_pitch;
    uint32_t depth_pitch;
    uint32_t size;
};

struct EndQueryRecord {
    Query* query;
};

struct ClearStateRecord {};

struct ClearDepthStencilViewRecord {
    DepthStencilView* view;
    uint32_t flags; // clear::depth and/or clear::stencil
    float depth;
    uint8_t stencil;
};

struct ClearUnorderedAccessViewFloatRecord {
    UnorderedAccessView* view;
    float values[4];
};

// The output merger's targets: render targets 0 to count-1 (the others unbound), the depth
// view, and the pixel stage's unordered-access views in slots uav_start to uav_start +
// uav_count - 1 (the others unbound). Null entries unbind their slot.
struct SetRenderTargetsRecord {
    uint32_t count;
    RenderTargetView* views[max_render_targets];
    DepthStencilView* depth;
    uint32_t uav_start;
    uint32_t uav_count;
    UnorderedAccessView* uavs[max_unordered_access_views];
    uint32_t initial_counts[max_unordered_access_views];
};

struct SetBlendStateRecord {
    BlendState* state; // null: the default state
    float factor[4];
    uint32_t sample_mask;
};

struct SetDepthStencilStateRecord {
    DepthStencilState* state; // null: the default state
    uint32_t stencil_ref;
};

struct SetRasterizerStateRecord {
    RasterizerState* state; // null: the default state
};

struct SetViewportsRecord {
    uint32_t count;
    Viewport viewports[max_viewports];
};

struct SetScissorRectsRecord {
    uint32_t count;
    Rect rects[max_viewports];
};

// Buffers 0 to count-1 (the others unbound); an offset of 0xFFFFFFFF appends where the last
// stream output into that buffer ended.
struct SetStreamOutputTargetsRecord {
    uint32_t count;
    Buffer* buffers[max_stream_output_buffers];
    uint32_t offsets[max_stream_output_buffers];
};

// The stage's shader; null unbinds it.
struct SetShaderRecord {
    ShaderStage stage;
    Shader* shader;
};

// Slots start to start + count - 1 of a stage; the pointers (count of them) follow the record,
// each null or an object of the record's kind.
struct SetStageSlotsRecord {
    ShaderStage stage;
    uint32_t start;
    uint32_t count;
    uint32_t padding; // the pointers after it stay 8-byte aligned
};

struct SetComputeUnorderedAccessViewsRecord {
    uint32_t start;
    uint32_t count;
    UnorderedAccessView* views[max_unordered_access_views];
    uint32_t initial_counts[max_unordered_access_views];
};

constexpr uint32_t max_vertex_buffers = 16;

// Vertex-buffer slots start to start + count - 1; null buffers unbind their slot.
struct SetVertexBuffersRecord {
    uint32_t start;
    uint32_t count;
    Buffer* buffers[max_vertex_buffers];
    uint32_t strides[max_vertex_buffers];
    uint32_t offsets[max_vertex_buffers];
};

// buffer null unbinds; format r16_uint or r32_uint.
struct SetIndexBufferRecord {
    Buffer* buffer;
    Format format;
    uint32_t offset;
};

struct SetInputLayoutRecord {
    InputLayout* layout; // null unbinds
};

struct SetPrimitiveTopologyRecord {
    uint32_t topology; // primitive_topology
};

// The four draw calls in one form: indexed draws read index_count indices from start_index and
// add base_vertex; the others draw vertex_count vertices from start_vertex. Instance data starts
// at start_instance.
struct DrawRecord {
    uint32_t indexed;
    uint32_t count; // indices or vertices
    uint32_t instance_count;
    uint32_t start; // first index or first vertex
    int32_t base_vertex;
    uint32_t start_instance;
};

struct DispatchRecord {
    uint32_t groups[3];
};

// Fills the levels below the view's most detailed one from it, level by level.
struct GenerateMipsRecord {
    ShaderResourceView* view;
};

// From here on the dynamic buffer reads the version of its memory that a discarding map handed
// out (back-end memory, filled by the time the record is carried out).
struct UseDynamicVersionRecord {
    Buffer* buffer;
    void* version;
};

// A command list whose records the back end has already carried out (CommandList::backend):
// played here as a whole. Lists the back end did not carry out are appended record by record.
struct ExecuteCommandListRecord {
    CommandList* list;
};

class CommandStream {
public:
    CommandStream() = default;
    ~CommandStream() { clear(); }
    CommandStream(const CommandStream&) = delete;
    CommandStream& operator=(const CommandStream&) = delete;

    // Appends a record with extra bytes after its payload and returns the payload to fill.
    template <class T> T& append(Command command, uint32_t extra = 0) {
        return *static_cast<T*>(append_bytes(command, sizeof(T), extra));
    }
    // The stream keeps a reference to the object until it is cleared: one, however often the
    // object is held.
    void hold(Unknown* object);
    // Appends another stream's records, holding what it holds.
    void append_stream(const CommandStream& other);
    // Takes the other stream's records and what it holds, without copying either; this stream's
    // own memory, emptied, goes to the other.
    void take(CommandStream& other);
    // Forgets every record and releases what was held.
    void clear();

    bool empty() const { return used_ == 0; }
    size_t size() const { return used_; }
    const CommandRecord* first() const;
    const CommandRecord* next(const CommandRecord* record) const;
    template <class T> static const T& payload(const CommandRecord* record) {
        return *reinterpret_cast<const T*>(record + 1);
    }
    // The bytes that follow a record's payload of type T.
    template <class T> static const uint8_t* extra(const CommandRecord* record) {
        return reinterpret_cast<const uint8_t*>(record + 1) + sizeof(T);
    }
    // The same, for the payload append just returned.
    template <class T> static uint8_t* extra(T& payload) {
        return reinterpret_cast<uint8_t*>(&payload) + sizeof(T);
    }

private:
    void* append_bytes(Command command, uint32_t payload, uint32_t extra);

    std::vector<uint64_t> words_; // records, 8-byte aligned
    size_t used_ = 0;             // bytes of words_ in use
    std::vector<Unknown*> held_;
    // The held objects again, as an open-addressing set (a power of two of slots, at most half
    // full), so that holding what is held already costs a probe and no reference.
    std::vector<Unknown*> held_set_;
};

} // namespace korvalin::d3d11
