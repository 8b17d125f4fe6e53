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
#include "platform/d3d11/types.h"
#include "platform/d3d11/unknown.h"

#include <atomic>

namespace korvalin::d3d11 {

class CommandList;
class DepthStencilView;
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
    // Immediate context, staging resources: read, write and read-write.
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

    class Entry;
    Device* device_;
    ContextType type_;
    CommandStream stream_;
    std::atomic<bool> busy_{false};
};

class CommandList final : public Unknown {
public:
    const CommandStream& stream() const { return stream_; }

private:
    friend class DeviceContext;
    explicit CommandList(Device* device);
    ~CommandList() override;

    Device* device_;
    CommandStream stream_;
};

} // namespace korvalin::d3d11
