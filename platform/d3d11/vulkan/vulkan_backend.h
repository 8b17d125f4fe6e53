// The Vulkan back end's parts, shared by its sources; not part of the layer's API.
//
// One VkInstance per kind (with or without the validation layer) is shared by every factory and
// device of the process and goes with its last user. A device has one queue; every submission
// signals the device's timeline semaphore with the next value, which is what queries, maps and
// the retirement of objects wait on. Images live in the GENERAL layout. Consecutive draws into
// the same targets share one rendering, whose load operations take the clears just before it;
// each resource remembers when it was last read and written, and a global barrier goes in only
// where a command reads or writes what an earlier one wrote, or writes what one read, since the
// last barrier (one barrier serves every resource that needs it there).
// Records become commands through a Recorder: the immediate context's on its thread, and each
// finished deferred context's on the thread that finished it, into a secondary command buffer
// that the immediate context's commands execute between two barriers.
// The device's lock guards its queue, its set-up commands and its lists of pending work, so
// resources may be made on any thread while the owner of the immediate context records; the
// caches of pipelines, layouts, samplers and image views have locks of their own, as recorders
// on several threads fill them. A dynamic buffer's list of versions has a lock of its own, taken
// by discards only (a deferred context's discards of small buffers take memory of the context's
// own instead); what recorders and submissions change of a version is atomic.
#pragma once

#include "platform/d3d11/backend.h"
#include "platform/d3d11/command_stream.h"
#include "platform/d3d11/shader_module_check.h"
#include "platform/d3d11/vulkan/vulkan_cache.h"
#include "platform/d3d11/vulkan/vulkan_command_pools.h"
#include "platform/d3d11/vulkan/vulkan_memory.h"

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvalin::d3d11::vulkan {

struct Instance {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    bool validation = false;
    bool surfaces = false; // VK_KHR_surface and a window system's surface extension are enabled
    std::vector<VkPhysicalDevice> adapters; // GPUs first, software rasterisers last
    uint32_t users = 0;
};

// validation: run the validation layer (always when KORVALIN_VULKAN_VALIDATION=1), with its
// synchronisation validation when KORVALIN_VULKAN_SYNC_VALIDATION=1. Null when
// Vulkan cannot start.
Instance* acquire_instance(bool validation);
void release_instance(Instance* instance);

// The Vulkan format a resource of this format is made with (a typeless one: its first typed
// member, or its depth member for a depth-stencil binding); VK_FORMAT_UNDEFINED when none fits.
VkFormat vulkan_format(Format format, bool depth_binding = false);
VkImageAspectFlags aspects_of(VkFormat format);

class Device;

// Recorders that may translate at once: the immediate context's (slot 0) and deferred
// contexts' lists being finished on other threads. A list finished while every slot is taken is
// left to the immediate context.
constexpr uint32_t recorder_slots = 16;

// Where one subresource of a staging texture sits in its buffer.
struct SubresourcePlace {
    VkDeviceSize offset;
    uint32_t row_pitch;
    uint32_t rows;
    uint32_t width, height; // in texels
};

// One version of a dynamic buffer's memory: host-visible, mapped for its life. The versions of a
// block share one buffer and its memory, each at its own offset.
struct DynamicVersion {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    uint8_t* mapped = nullptr;
    // Timeline value of the last submission it was current in.
    std::atomic<uint64_t> last_use{0};
    // Handed out by a discard and read by commands not yet submitted: from the discard until
    // the submission of the commands that made another version current.
    std::atomic<bool> pending{false};
    // Memory of a deferred context's recording (ListMemory), not of the buffer: read only by the
    // list's own commands, never the buffer's current version.
    bool in_list = false;
};

class Resource final : public BackendResource {
public:
    Resource(Device& device, const Texture2DDesc& desc);
    ~Resource() override;

    Device& device;
    Texture2DDesc desc;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkImage image = VK_NULL_HANDLE;   // default, immutable and dynamic usage
    VkBuffer buffer = VK_NULL_HANDLE; // staging usage, and buffers
    Memory memory;
    uint8_t* mapped = nullptr;            // staging usage: the whole buffer
    std::vector<SubresourcePlace> places; // staging usage, in subresource order
    uint64_t last_use = 0;                // timeline value of the last submission using it
    // Some command has written it (a draw, a clear, a copy): a back buffer not yet written was
    // never drawn. Set by recorders on any thread, read by the presenting one.
    std::atomic<bool> written{false};
    // Per recorder slot: the barrier epochs of that recorder in which the GPU last read and
    // wrote it.
    uint64_t read_epoch[recorder_slots] = {}, write_epoch[recorder_slots] = {};
    // Views made for render-target clears, by (format, mip, first slice, slices).
    std::map<uint64_t, VkImageView> views;
    // A buffer's views for shaders that read it as typed elements, by buffer (a dynamic buffer's
    // versions are buffers of their own), format and the elements viewed.
    struct BufferViewKey {
        uint64_t buffer;
        uint32_t format, first_element, elements;
        auto operator<=>(const BufferViewKey&) const = default;
    };
    std::map<BufferViewKey, VkBufferView> buffer_views;

    // A buffer resource (desc is then its row of bytes): dynamic and staging ones live in
    // host-visible memory, mapped; the others in device memory.
    bool is_buffer = false;
    uint32_t depth = 1; // of a volume's largest level
    VkBufferUsageFlags buffer_usage = 0;
    // A dynamic buffer's versions, in the order discards hand them out (a ring from
    // next_version), under versions_lock; buffer, offset and mapped mirror the current one, for
    // the immediate context's recorder, which alone makes versions current. Versions are made in
    // blocks sharing one buffer, each block as large as the ring was (up to a limit, and one
    // version a block for large buffers and buffers that views read), so that a frame of many
    // discards of one small buffer walks contiguous memory and makes few Vulkan objects.
    struct VersionBlock {
        std::unique_ptr<DynamicVersion[]> versions;
        uint32_t count;
        Memory memory;
    };
    std::mutex versions_lock;
    std::vector<DynamicVersion*> versions;
    std::vector<VersionBlock> version_blocks;
    size_t next_version = 0;
    std::atomic<DynamicVersion*> current{nullptr};
    void make_current(DynamicVersion* version) {
        current.store(version, std::memory_order_release);
        buffer = version->buffer;
        offset = version->offset;
        mapped = version->mapped;
    }
    // Where the buffer's current memory starts in buffer: 0 but for a dynamic buffer's version.
    VkDeviceSize offset = 0;
    // The stream of each recorder slot that last listed it among the resources it uses.
    uint64_t listed[recorder_slots] = {};
    // The immediate context's play of a list that last gave it a copy of the list's version.
    uint64_t adopted_in = 0;

    bool staging() const { return buffer != VK_NULL_HANDLE && !is_buffer; }
    uint32_t mip_of(uint32_t subresource) const { return subresource % desc.MipLevels; }
    uint32_t slice_of(uint32_t subresource) const { return subresource / desc.MipLevels; }
    // Made on first use, under the device's view lock.
    VkImageView view(Format format, uint32_t mip, uint32_t first_slice, uint32_t slices);
};

// What the immediate context has bound, as the executed records left it: draws and dispatches
// read it to choose their pipeline and to push their descriptors.
struct Bindings {
    RenderTargetView* targets[max_render_targets] = {};
    DepthStencilView* depth = nullptr;
    Viewport viewports[max_viewports] = {};
    uint32_t viewport_count = 0;
    Rect scissors[max_viewports] = {};
    uint32_t scissor_count = 0;
    BlendState* blend = nullptr;
    float blend_factor[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    DepthStencilState* depth_stencil = nullptr;
    uint32_t stencil_ref = 0;
    RasterizerState* rasterizer = nullptr;
    d3d11::Shader* shaders[uint32_t(ShaderStage::count)] = {};
    Buffer* constants[uint32_t(ShaderStage::count)][14] = {};
    ShaderResourceView* views[uint32_t(ShaderStage::count)][128] = {};
    SamplerState* samplers[uint32_t(ShaderStage::count)][16] = {};
    UnorderedAccessView* unordered[8] = {}; // the compute stage's
    Buffer* vertex_buffers[max_vertex_buffers] = {};
    uint32_t strides[max_vertex_buffers] = {};
    uint32_t offsets[max_vertex_buffers] = {};
    Buffer* index_buffer = nullptr;
    Format index_format = Format::unknown;
    uint32_t index_offset = 0;
    InputLayout* layout = nullptr;
    uint32_t topology = 0;
};

// Host-visible memory that update_subresource copies from: chunks filled front to back, each
// going back to the device's pool with the submission that reads it and reused once that is done.
struct UploadChunk {
    VkBuffer buffer = VK_NULL_HANDLE;
    Memory memory;
    uint8_t* mapped = nullptr;
    VkDeviceSize size = 0;
    uint64_t last_use = 0;
};
// Dynamic buffers of at most this size get their versions in blocks of up to this many; larger
// ones, and those that views read, one version a buffer.
constexpr uint32_t small_dynamic_bytes = 4096, max_block_versions = 64;
// Views and stream output are made over a buffer whole: such buffers keep a buffer a version.
constexpr VkBufferUsageFlags whole_buffer_usages =
    VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT |
    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT;

// What a deferred context's recording took of its ListMemory: chunks of host-visible memory
// filled front to back, and the versions placed in them, in blocks.
struct ListUploads {
    std::vector<UploadChunk> chunks;
    std::vector<std::unique_ptr<DynamicVersion[]>> versions;
};
// A list's chunks serve its discards of small buffers (uniform, vertex or index data).
constexpr VkDeviceSize list_chunk_bytes = VkDeviceSize(64) << 10;
constexpr uint32_t list_version_block = 256;

// Chunks of this size serve many updates; a larger update gets a chunk of its own size.
constexpr VkDeviceSize upload_chunk_bytes = VkDeviceSize(256) << 10;

// Cache keys: what a pipeline, layout or sampler is made from, as serials of the objects that
// describe it and Vulkan's own values.
struct StagesKey {
    uint64_t shaders[uint32_t(ShaderStage::count)];
};
// A recorder keeps the key of its bound pipeline state up to date as bindings change (the
// layout's word when a draw needs the pipeline), so that a draw after a state change hashes it
// and looks once. Topology is the D3D value.
struct GraphicsKey {
    uint64_t layout;
    uint64_t shaders[uint32_t(ShaderStage::count) - 1];
    uint64_t rasterizer, depth_stencil, blend, input_layout;
    uint32_t colour_formats[max_render_targets];
    uint32_t colour_count, depth_format, samples, topology;
};
struct ComputeKey {
    uint64_t layout, shader;
};
struct ObjectKey {
    uint64_t serial;
};
// The descriptor kinds a set from the device's pools may hold: uniform buffers, samplers, sampled
// images, storage images and uniform texel buffers.
constexpr uint32_t pooled_kinds = 5;
// A descriptor pool holds this many sets, and this many descriptors of each pooled kind.
constexpr uint32_t pool_sets = 256, pool_descriptors = 4096;
// Where one descriptor of a layout's set goes.
struct DescriptorSlot {
    uint32_t binding;
    VkDescriptorType type;
};
struct PipelineLayout {
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout set = VK_NULL_HANDLE;
    // Writes the whole set from an array of Descriptor, one per binding in the order
    // the stages' shaders list their resources; null when the shaders read nothing.
    VkDescriptorUpdateTemplate update = VK_NULL_HANDLE;
    uint32_t kinds[pooled_kinds] = {}; // descriptors of each pooled kind in the set
    // The bindings in template order, kept by the device: pushes of a few changed descriptors.
    const DescriptorSlot* slots = nullptr;
};
// What a recorder has found in the device's caches, looked at first without a lock: the
// device's caches only grow until it goes, so what was found stays right.
struct FoundObjects {
    KeyedCache<StagesKey, PipelineLayout> layouts;
    KeyedCache<GraphicsKey, VkPipeline> pipelines;
    KeyedCache<ComputeKey, VkPipeline> compute_pipelines;
    KeyedCache<ObjectKey, VkSampler> samplers;
};

class RecordedList;

// A descriptor as update templates read it: a buffer's handle, offset and range
// (VkDescriptorBufferInfo), or an image's sampler, view and layout (VkDescriptorImageInfo).
struct Descriptor {
    uint64_t words[3];
    bool operator==(const Descriptor&) const = default;
};

// Translates a stream's records into one command buffer. Each recorder follows its own
// bindings, renderings and hazards (in its slot of each resource's epochs), so recorders on
// different threads share only the device's caches. Slot 0 is the immediate context's; the others
// translate deferred lists, which start from the default state and may not read a dynamic
// buffer whose memory they did not choose themselves (only the immediate context knows it).
class Recorder {
public:
    Recorder(Device& device, uint32_t slot) : device_(device), slot_(slot) { forget_bindings(); }

    // Starts translating into the command buffer, after a barrier and with nothing bound.
    void begin(VkCommandBuffer commands);
    // Carries out one record; false when a list cannot (it is then left to the immediate
    // context).
    bool record(const CommandRecord* record);
    // Executes a translated list between two barriers, taking over what it needs at submission.
    void play(RecordedList& list);
    // Ends the open rendering and carries out the clears still waiting.
    void end();
    // What the translated commands need once submitted, taken by the caller.
    struct Outputs {
        std::vector<Resource*> used; // every resource the commands use
        std::vector<Query*> queries;
        // A list's dynamic versions, in the order they become current when it plays.
        std::vector<std::pair<Resource*, DynamicVersion*>> versions;
        std::vector<DynamicVersion*> replaced; // versions that stopped being current
        std::vector<UploadChunk> chunks;
        std::vector<VkDescriptorPool> pools; // that descriptor sets were taken from
        std::vector<RecordedList*> lists;    // played
        void clear();
        // Room for as much as the other holds.
        void reserve_like(const Outputs& other);
    };
    Outputs outputs;

private:
    // Follows a binding record; false for records that are not bindings.
    bool follow_binding(const CommandRecord* record);
    // Back to the default state, nothing bound.
    void forget_bindings();
    // The bound targets' part of the pipeline key.
    void key_targets();
    void copy(const CommandRecord* record);
    void update(const UpdateSubresourceRecord& update, const uint8_t* bytes);
    void clear_unordered(const ClearUnorderedAccessViewFloatRecord& clear);
    // The version becomes the buffer's current one (at once: the immediate context's).
    void make_current(Resource& buffer, DynamicVersion* version);
    // A copy of a list's version, in the buffer's own memory, becomes its current one.
    void adopt(Resource& buffer, const DynamicVersion& version);
    // A draw or dispatch with what is bound.
    void draw(const DrawRecord& draw);
    void dispatch(const DispatchRecord& dispatch);
    void generate_mips(ShaderResourceView& view);
    // The buffer and offset a binding reads: a list's own dynamic version; a null buffer when a
    // list reads one it did not choose.
    struct BufferRange {
        VkBuffer buffer;
        VkDeviceSize offset;
    };
    BufferRange buffer_of(Resource& resource);
    // Whether every dynamic buffer the bound stages and streams read is known to this recorder.
    bool knows_buffers(uint32_t first_stage, uint32_t last_stage, bool streams);
    // The bound targets as attachments, made again when the targets change.
    bool prepare_targets();
    // The descriptors the stages' shaders read, into writes_ (each resource touched); false when
    // the stages cannot be bound.
    bool prepare_descriptors(uint32_t first_stage, uint32_t last_stage);
    // Binds the pipeline unless it is bound, and the prepared descriptors unless they are those
    // bound last with the layout: pushed, or written into a set from the pools.
    // False when no set could be had (reported): nothing may then be drawn.
    bool bind(VkPipelineBindPoint point, VkPipeline pipeline, const PipelineLayout& layout);
    // A descriptor set of the layout from this recorder's pool (taking another pool when it is
    // full); null when none can be had.
    VkDescriptorSet take_set(const PipelineLayout& layout);

    // Hazards and renderings (vulkan_passes.cpp).
    // The command being translated reads or writes the resource.
    void touch(Resource& resource, bool write);
    // Whether the touches so far need a barrier before the command.
    bool barrier_needed() const;
    // A barrier when the touches need one, then the touches are remembered and forgotten.
    // No rendering may be open.
    void settle();
    void end_rendering();
    // A clear of a whole render target or depth view waits to become the load operation of the
    // rendering after it; false when it cannot (it is then carried out at once).
    bool defer_clear(const CommandRecord* record);
    // Carries out the clears still waiting, but those of the views given (null ends).
    void flush_clears(const VkImageView* kept = nullptr, uint32_t kept_count = 0);
    void clear_now(const CommandRecord* record);
    // The waiting clear of the view, taken out of the waiting ones; false when none waits.
    bool take_clear(VkImageView view, VkImageAspectFlags& aspects, VkClearValue& value);
    uint64_t& read_epoch(Resource& resource) { return resource.read_epoch[slot_]; }
    uint64_t& write_epoch(Resource& resource) { return resource.write_epoch[slot_]; }
    // The view's or sampler's Vulkan handle, kept on the object once made.
    VkImageView shader_view(ShaderResourceView& view);
    VkImageView unordered_view(UnorderedAccessView& view);
    VkSampler sampler_of(SamplerState* state);

    Device& device_;
    uint32_t slot_;
    VkCommandBuffer commands_ = VK_NULL_HANDLE;
    bool refused_ = false; // a list read what only the immediate context knows
    Bindings bound_;
    struct Touch {
        Resource* resource;
        bool write;
    };
    struct WaitingClear {
        const CommandRecord* record;
        Resource* resource;
        VkImageView view;
        VkImageAspectFlags aspects;
        VkClearValue value;
    };
    struct OpenRendering {
        bool open = false;
        RenderTargetView* targets[max_render_targets] = {};
        DepthStencilView* depth = nullptr;
    };
    // The bound targets as the next rendering takes them.
    struct Targets {
        VkRenderingAttachmentInfo colours[max_render_targets];
        Resource* colour_images[max_render_targets];
        uint32_t colour_count;
        VkRenderingAttachmentInfo depth;
        VkFormat depth_format;
        Resource* depth_image;
        VkExtent2D extent;
    };
    Targets targets_{};
    std::vector<Touch> touches_;
    std::vector<Touch> held_touches_; // the command's, while the clears it flushes go first
    std::vector<WaitingClear> clears_;
    OpenRendering rendering_;
    uint64_t epoch_ = 0; // advanced by every barrier, never reset: epochs of earlier streams stay old
    uint64_t stream_ = 0; // advanced by every begin: which resources outputs.used lists
    VkPipeline bound_pipeline_ = VK_NULL_HANDLE;
    // What bindings changed since a draw or dispatch last set what depends on them; all of it
    // at the start of a command buffer, which holds no state yet.
    struct dirty {
        static constexpr uint32_t pipeline = 1, compute = 2, viewports = 4, blend_constants = 8,
                                  stencil_reference = 16, vertex_buffers = 32, index_buffer = 64,
                                  targets = 128, layout = 256, all = 511;
    };
    uint32_t dirty_ = dirty::all;
    // Vertex-buffer slots to set again at the next draw (all of them under dirty::vertex_buffers).
    uint32_t stale_vertex_slots_ = 0;
    PipelineLayout graphics_layout_, compute_layout_;
    GraphicsKey pipeline_key_{};
    VkPipeline graphics_pipeline_ = VK_NULL_HANDLE, compute_pipeline_ = VK_NULL_HANDLE;
    // The descriptors the next draw or dispatch binds, as its layout's update template reads
    // them.
    std::vector<Descriptor> descriptors_;
    // Per bind point (graphics, compute): the layout last bound with, and its descriptors. They
    // stay bound while the layout does, so a draw whose descriptors are the same binds nothing;
    // nothing stays at the start of a command buffer or after a list.
    struct Pushed {
        VkPipelineLayout layout = VK_NULL_HANDLE;
        std::vector<Descriptor> descriptors;
    };
    Pushed pushed_[2];
    std::vector<VkWriteDescriptorSet> writes_; // of the descriptors a push changes
    // The descriptor pool sets are taken from, and what it has left.
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    uint32_t pool_sets_ = 0, pool_kinds_[pooled_kinds] = {};
    FoundObjects found_;
    // Lists played, counted to copy each buffer's last version of a list once.
    uint64_t plays_ = 0;
    // The upload chunk being filled, and how far.
    UploadChunk* chunk_ = nullptr;
    VkDeviceSize chunk_used_ = 0;
};

// A deferred context's list as a secondary command buffer of the device's pools, with what the
// immediate context takes over when it plays the list.
class RecordedList final : public BackendCommandList {
public:
    RecordedList(Device& device, VkCommandBuffer commands, Recorder::Outputs made,
                 ListUploads taken)
        : device(device), commands(commands), outputs(std::move(made)),
          uploads(std::move(taken)) {}
    ~RecordedList() override;

    Device& device;
    VkCommandBuffer commands;
    Recorder::Outputs outputs;
    // The memory of the versions its discards took, read by its commands only.
    ListUploads uploads;
    uint64_t last_use = 0; // timeline value of the last submission that played it
};

// A deferred context's memory for its discards of small dynamic buffers whose versions only
// uniform, vertex and index bindings read: each discard takes the next bytes of the context's
// chunk, where it took a version of the buffer's own ring under the buffer's lock before, so
// recordings on several threads discarding one buffer share no memory and no lock. The list
// finished from the recording takes the memory and gives it back to the device once the GPU is
// past the list; the immediate context copies each buffer's last version into the buffer's own
// memory when it plays the list, so no buffer reads a list's memory afterwards.
class ListMemory final : public BackendListMemory {
public:
    explicit ListMemory(Device& device) : device_(device) {}
    ~ListMemory() override;

    // A version of size bytes (at most a chunk); null when memory runs out.
    DynamicVersion* take(VkDeviceSize size);
    // What the recording took, for its list; the next recording starts on new memory.
    ListUploads hand_over();

private:
    Device& device_;
    ListUploads taken_;
    VkDeviceSize used_ = 0;      // of the last chunk
    uint32_t versions_used_ = 0; // of the last block
};

class Device final : public BackendDevice {
public:
    Device(Instance* instance, VkPhysicalDevice physical, VkDevice device, uint32_t family);
    ~Device() override;

    HResult create_texture_2d(const Texture2DDesc& desc, const SubresourceData* initial,
                              BackendResource** out) override;
    HResult create_buffer(const BufferDesc& desc, const void* initial,
                          BackendResource** out) override;
    HResult create_texture_3d(const Texture3DDesc& desc, const SubresourceData* initial,
                              BackendResource** out) override;
    bool can_view(BackendResource* resource, Format format) override;
    HResult create_swap_chain(const SwapChainDesc& desc, BackendSwapChain** out) override;
    void execute(const CommandStream& stream) override;
    BackendCommandList* record_list(CommandStream& stream, BackendListMemory* memory) override;
    BackendListMemory* create_list_memory() override { return new ListMemory(*this); }
    HResult map(BackendResource* resource, uint32_t subresource, Map type, uint32_t flags,
                MappedSubresource& out) override;
    void unmap(BackendResource* resource, uint32_t subresource) override;
    HResult map_dynamic(BackendResource* resource, Map type, void*& version, void*& data,
                        BackendListMemory* memory) override;
    // A discard's version from the buffer's own ring (pending, as map_dynamic hands it out);
    // null when memory runs out.
    DynamicVersion* take_version(Resource& resource);
    // Whether a deferred context's discards of the buffer take their versions from its memory.
    static bool serves_from_list(const Resource& resource) {
        return !(resource.buffer_usage & whole_buffer_usages) &&
               resource.desc.Width <= small_dynamic_bytes;
    }
    VkDeviceSize version_alignment() const { return version_alignment_; }
    HResult fence_reached(uint64_t value) override;
    HResult removed_reason() override;
    HResult create_shader(const ShaderBlob& blob, BackendShader** out) override;

    // For resources and swap chains.
    Instance& instance() { return *instance_; }
    VkPhysicalDevice physical() const { return physical_; }
    VkDevice handle() const { return device_; }
    uint32_t family() const { return family_; }
    // A memory type with the flags (and preferably the preferred ones too); ~0u when none.
    uint32_t memory_type(uint32_t allowed, VkMemoryPropertyFlags required,
                         VkMemoryPropertyFlags preferred) const;
    // Device memory bound to the resource's image (memory of its own for a large target); false
    // when memory runs out.
    bool bind_image_memory(Resource& resource);
    // Device memory bound to a buffer; false when memory runs out.
    bool bind_buffer_memory(VkBuffer buffer, Memory& memory);
    // count new versions of a dynamic buffer, in one block, at position at of its ring; false
    // when memory runs out.
    bool add_versions(Resource& resource, size_t at, uint32_t count);
    // A host-visible buffer for copies; false when memory runs out.
    bool make_host_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer& buffer,
                          Memory& memory, uint8_t*& mapped);
    // Destroys the objects once the GPU has passed the last submission (or at once when it has).
    void retire(uint64_t value, VkImage image, VkBuffer buffer, const Memory& memory,
                const std::vector<VkImageView>& views = {},
                const std::vector<VkBufferView>& buffer_views = {});
    MemoryBlocks& memory_blocks() { return *blocks_; }
    CommandPools& command_pools() { return *pools_; }
    // Waits until the GPU has passed the value; false when the device is lost.
    bool wait(uint64_t value);
    uint64_t completed();
    uint64_t submitted() const { return submitted_; }

    // A command buffer for one submission, begun, with the start barrier recorded.
    VkCommandBuffer begin_commands();
    // Submits the pending set-up work and then the commands; wait and signal are binary
    // semaphores or null. Returns the submission's timeline value.
    uint64_t submit_commands(VkCommandBuffer commands, VkSemaphore wait = VK_NULL_HANDLE,
                             VkPipelineStageFlags2 wait_stage = 0,
                             VkSemaphore signal = VK_NULL_HANDLE);
    // Ends the recorder's translation into the commands (begun by begin_commands), submits them
    // and settles what they used with the submission's timeline value, which it returns.
    uint64_t submit_recorded(Recorder& recorder, VkCommandBuffer commands);
    // A global barrier after everything recorded before it: by default between two recorded
    // commands.
    static void barrier(VkCommandBuffer commands,
                        VkPipelineStageFlags2 destination = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                        VkAccessFlags2 destination_access = VK_ACCESS_2_MEMORY_READ_BIT |
                                                            VK_ACCESS_2_MEMORY_WRITE_BIT);
    static void image_barrier(VkCommandBuffer commands, VkImage image,
                              const VkImageSubresourceRange& range, VkImageLayout from,
                              VkImageLayout to, VkPipelineStageFlags2 source,
                              VkAccessFlags2 source_access, VkPipelineStageFlags2 destination,
                              VkAccessFlags2 destination_access);
    std::mutex& queue_lock() { return lock_; }
    // VK_EXT_transform_feedback is on: buffers may be written by stream output.
    bool transform_feedback = false;
    VkQueue queue() const { return queue_; }
    void lost() { removed_ = true; }
    // VK_KHR_push_descriptor's command, when the extension is on (and not turned off by
    // KORVALIN_VULKAN_PUSH_DESCRIPTORS=0): draws push what they read. Without it they bind
    // descriptor sets from pools.
    PFN_vkCmdPushDescriptorSetWithTemplateKHR push_descriptors = nullptr;
    // The same extension's push of single writes: a draw that changes a few of the descriptors
    // bound with the same layout pushes those only.
    PFN_vkCmdPushDescriptorSetKHR push_writes = nullptr;

    // The caches recorders share (vulkan_draw.cpp), each under a lock.
    // The layout (one set of every binding the stages' shaders use, pushed when the device
    // pushes descriptors) and its update template; a null layout when it cannot be made.
    // Each looks in the recorder's found objects first and adds what it finds there.
    PipelineLayout pipeline_layout(const Bindings& bound, uint32_t first_stage,
                                   uint32_t last_stage, FoundObjects& found);
    // The pipeline under the key (layout included), made from the bindings it was kept from.
    VkPipeline graphics_pipeline(const Bindings& bound, const GraphicsKey& key,
                                 FoundObjects& found);
    VkPipeline compute_pipeline(const Bindings& bound, VkPipelineLayout layout,
                                FoundObjects& found);
    // The sampler of the state (null: the default description).
    VkSampler sampler(const SamplerState* state, FoundObjects& found);
    // A view of a shader-resource or unordered-access view's image subresources.
    VkImageView image_view(Resource& image, Format format, VkImageViewType type, uint32_t mip,
                           uint32_t mips, uint32_t slice, uint32_t slices);
    // A view of the elements the shader-resource view names, in the buffer (one of the
    // resource's, a dynamic one's version included) whose memory starts at offset; kept with the
    // resource.
    VkBufferView buffer_view(Resource& resource, VkBuffer buffer, VkDeviceSize offset,
                             const ShaderResourceViewDesc& desc);
    std::mutex& views_lock() { return views_lock_; }
    // What unbound slots read: a small buffer, a view of it as four floats and an image; false
    // when they cannot be made.
    bool make_placeholders();
    VkBuffer placeholder_buffer() const { return placeholder_buffer_; }
    VkBufferView placeholder_buffer_view() const { return placeholder_buffer_view_; }
    VkImageView placeholder_view() const { return placeholder_view_; }
    // An upload chunk of at least size bytes the GPU no longer reads; null when memory runs out.
    bool take_chunk(VkDeviceSize size, UploadChunk& out);
    // The chunks go back to the pool, free once the GPU has passed the value.
    void give_back(std::vector<UploadChunk>& chunks, uint64_t value);
    // A chunk of list_chunk_bytes for a ListMemory; false when memory runs out.
    bool take_list_chunk(UploadChunk& out);
    // A list's chunks go back, free once the GPU has passed the value, and its blocks of
    // versions, free at once (nothing names them once the list is gone).
    void give_back_list_uploads(ListUploads& uploads, uint64_t value);
    // A block of list_version_block versions for a ListMemory, given back earlier or new.
    std::unique_ptr<DynamicVersion[]> take_version_block();
    // A descriptor pool whose sets the GPU no longer reads, emptied; null when none can be made.
    VkDescriptorPool take_pool();
    // The pools go back, free once the GPU has passed the value.
    void give_back(std::vector<VkDescriptorPool>& pools, uint64_t value);

private:
    void destroy_drawing();
    // The value cached under the key: the recorder's found objects first, then the device's
    // cache under its lock, else make(value), whose success keeps the value in both.
    template <class Key, class Value, class Make>
    Value find_or_make(KeyedCache<Key, Value>& found, KeyedCache<Key, Value>& cache,
                       const Key& key, Make make);
    // What the caches make, under the cache lock; false when Vulkan refuses.
    bool make_sampler(const SamplerState* state, VkSampler& made);
    bool make_pipeline_layout(const Bindings& bound, uint32_t first_stage, uint32_t last_stage,
                              PipelineLayout& made);
    bool make_graphics_pipeline(const Bindings& bound, const GraphicsKey& key, VkPipeline& made);

    // The recorder slots: the immediate context's is 0; the others translate deferred contexts'
    // lists, each used only by the thread holding it.
    struct Slot {
        std::atomic<bool> busy{false};
        std::unique_ptr<Recorder> recorder;
    };
    Slot slots_[recorder_slots];
    // Guards the caches of pipelines, layouts and samplers, and the placeholders' making.
    std::mutex cache_lock_;
    std::mutex views_lock_;
    std::vector<UploadChunk> free_chunks_; // under lock_, oldest first
    std::vector<UploadChunk> free_list_chunks_; // under lock_, in the order they came back
    std::vector<std::unique_ptr<DynamicVersion[]>> free_version_blocks_; // under lock_
    // Descriptor pools given back, with the value the GPU must pass first; under lock_.
    std::vector<std::pair<uint64_t, VkDescriptorPool>> free_pools_;
    KeyedCache<StagesKey, PipelineLayout> layouts_;
    KeyedCache<GraphicsKey, VkPipeline> pipelines_;
    KeyedCache<ComputeKey, VkPipeline> compute_pipelines_;
    KeyedCache<ObjectKey, VkSampler> samplers_;
    VkBuffer placeholder_buffer_ = VK_NULL_HANDLE;
    Memory placeholder_buffer_memory_;
    VkBufferView placeholder_buffer_view_ = VK_NULL_HANDLE;
    std::vector<std::unique_ptr<DescriptorSlot[]>> layout_slots_; // of the cached layouts
    std::unique_ptr<Resource> placeholder_image_;
    VkImageView placeholder_view_ = VK_NULL_HANDLE;

    struct Retired {
        uint64_t value;
        VkImage image;
        VkBuffer buffer;
        Memory memory;
        std::vector<VkImageView> views;
        std::vector<VkBufferView> buffer_views;
    };
    // With the lock held: the set-up command buffer, begun; a command buffer, begun.
    VkCommandBuffer setup_locked();
    HResult finish_image(std::unique_ptr<Resource> resource, VkImageAspectFlags aspects,
                         VkBuffer upload, const Memory& upload_memory,
                         const std::vector<VkBufferImageCopy>& copies, BackendResource** out);
    VkCommandBuffer begin_commands_locked();
    void collect_locked();

    Instance* instance_;
    VkPhysicalDevice physical_;
    VkDevice device_;
    uint32_t family_;
    VkQueue queue_ = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory_properties_{};
    std::unique_ptr<MemoryBlocks> blocks_;
    VkSemaphore timeline_ = VK_NULL_HANDLE;
    // The primary command buffers of submissions (the set-up work's too), taken under lock_.
    std::unique_ptr<CommandPools> pools_;
    std::mutex lock_;
    VkCommandBuffer setup_ = VK_NULL_HANDLE;
    uint64_t submitted_ = 0;
    std::atomic<uint64_t> completed_{0}; // the last completed value read, for discards
    // Of the versions in a dynamic buffer's block: what uniform-buffer offsets need, at least 16
    // bytes (index offsets need 4).
    VkDeviceSize version_alignment_ = 256;
    // What the adapter's limits allow a shader's interface, checked when a shader is made.
    ShaderInterfaceLimits interface_limits_;
    std::vector<Retired> retired_;
    bool removed_ = false;
};

// A shader blob's SPIR-V as a module; pipelines are made from it when draws need them.
class Shader final : public BackendShader {
public:
    Shader(Device& device, VkShaderModule module);
    ~Shader() override;

    Device& device;
    VkShaderModule module;
    // Tells shaders apart in pipeline keys even when one's memory is reused for another.
    uint64_t serial;
};

class SwapChain final : public BackendSwapChain {
public:
    SwapChain(Device& device, const SwapChainDesc& desc);
    ~SwapChain() override;

    bool occluded() override;
    HResult present(BackendResource* back_buffer, uint32_t sync_interval) override;
    HResult resize_buffers(uint32_t count, uint32_t width, uint32_t height, Format format,
                           uint32_t flags) override;
    HResult resize_target(const ModeDesc& mode) override;
    HResult set_fullscreen_state(bool fullscreen, int32_t output) override;

private:
    bool make_surface();
    bool make_swapchain(uint32_t width, uint32_t height, uint32_t sync_interval);
    void drop_swapchain();
    HResult show(Resource& back_buffer, uint32_t sync_interval);
    // Without a window: holds the caller back until the GPU has passed the frame
    // headless_latency presents ago, as acquiring a swapchain image does; false when the device
    // is lost.
    bool pace_headless();
    // The folder KORVALIN_FRAME_DIR names, made at the first present; false, reported once with
    // the reason, when it cannot be made (frames are then not written).
    bool frame_folder_ready();
    void write_frame(Resource& back_buffer);

    Device& device_;
    SwapChainDesc desc_;
    uint32_t serial_;
    uint32_t frame_ = 0;
    VkSurfaceKHR surface_ = VK_NULL_HANDLE;
    bool surface_failed_ = false;
    VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
    VkFormat swapchain_format_ = VK_FORMAT_UNDEFINED;
    VkExtent2D extent_{};
    bool vsync_ = true;
    bool stale_ = false;
    std::vector<VkImage> images_;
    std::vector<VkSemaphore> rendered_; // per swapchain image
    std::vector<VkSemaphore> acquired_; // a ring, each free once its value is passed
    std::vector<uint64_t> acquired_values_;
    uint32_t next_acquire_ = 0;
    // Headless: the timeline values of the last presents, a ring.
    static constexpr uint32_t headless_latency = 2;
    uint64_t headless_values_[headless_latency] = {};
    uint32_t next_headless_ = 0;
    enum class FrameFolder { unchecked, ready, refused } frame_folder_ = FrameFolder::unchecked;
    std::string frame_dir_;
};

} // namespace korvalin::d3d11::vulkan
