// ResourceManager: every loaded resource of the program, found by (type id, name id), the
// IdHash64 of the type name and of the resource name. It keeps one ResourceType per registered
// type (callbacks, allocator, the loaded resources with their reference counts, where their
// stream data lies), turns load requests into work for the ResourceLoader, completes finished
// loads, counts references and destroys a resource when its last reference goes.
//
// Ownership: the application builds the manager over the loader, registers the types, and
// destroys it before the loader; the destructor finishes deferred render work but does not
// release resources still loaded. Resource data belongs to its type's allocator.
//
// Threads: main thread only. Load callbacks run on the loader thread, so a type's allocator is
// used from both threads (loads allocate there, unloads free here).
//
// Loads are grouped by markers: requests queued after marker k wait here until marker k has come
// back, so the loader only ever holds one group. A load that recorded render commands is brought
// in only after the render thread has executed them: at the second update after it completed,
// or at wait, flush or release_deferred.
//
// get<T> and find<T> are the lookups for a resource with a C++ type: the type id comes from
// ResourceTypeOf<T>, declared once beside the type, so a caller cannot look a name up under one
// type and read it as another. The untyped get and find remain for lookups whose type id is data
// (a package's entry list, the plugin interface).
//
// get takes no reference: a resource stays loaded while the package (or the caller's own
// queue_load) that loaded it holds it. A resource its bundle did not hold is the missing mark,
// not null: test what get and find give with resource_present before using it.
//
// Failure: queries of an unregistered type answer false, null or 0; operations that change a
// type's tables (queue_load, release, open_stream, set_default_name, online) log and do nothing
// for an unregistered type. Releasing a name that holds no reference logs and does nothing.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/hash_map.h"
#include "foundation/containers/queue.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/proxy_allocator.h"
#include "resource/resource_loader.h"
#include "resource/resource_type_of.h"

#include <cstdint>

namespace korvalin {

class Bundle;
class RenderResourceContext;
class ResourceManager;

// The data pointer of a resource that the loader reported missing.
inline constexpr uintptr_t resource_missing_mark = 0xFFFFFFFFu;

// Whether what get or find returned is a resource to use: neither null nor the missing mark.
inline bool resource_present(const void* data) {
    return data && reinterpret_cast<uintptr_t>(data) != resource_missing_mark;
}

// Type callbacks; unload, bring_in, bring_out and online run on the main thread.
using ResourceUnloadFunction = void (*)(void* user, void* data, Allocator& allocator,
                                        RenderResourceContext* context);
using ResourceBringFunction = void (*)(void* user, void* data);
using ResourceOnlineFunction = void (*)(void* user, void* data, ResourceManager* manager);
// Told of every resource the manager destroys, before its type's callbacks run; main thread.
using ResourceDestroyObserver = void (*)(const void* data);

struct LoadedResource {
    void* data = nullptr; // null, the missing mark, or the resource
    u32 references = 0;
};

struct StreamSlot {
    Bundle* bundle;
    i32 offset;
    i32 size;
};

// Where a resource's stream data lies, one slot per bundle that holds it; slot 0 is opened.
struct StreamRecord {
    static constexpr u32 max_slots = 16;
    u32 count;
    StreamSlot slots[max_slots];
};

// Registered through ResourceManager::add_type; the caller fills the callbacks in place.
struct ResourceType {
    explicit ResourceType(Allocator& allocator) : resources(allocator), streams(allocator) {}

    void* user = nullptr;                      // first argument of every callback
    ResourceLoadFunction load = nullptr;       // null: the bytes are read raw
    ResourceUnloadFunction unload = nullptr;   // null: the allocator frees the data
    ResourceBringFunction bring_in = nullptr;  // after completion
    ResourceBringFunction bring_out = nullptr; // before unload
    ResourceOnlineFunction online = nullptr;   // when the resource's package is flushed
    Allocator* allocator = nullptr;            // the manager's own unless set
    u32 alignment = 4;                         // of a raw read
    HashMap<u64, LoadedResource, HighBitsHash> resources;
    HashMap<u64, StreamRecord, HighBitsHash> streams;
    u32 version = 0;  // +1 at every first load and every final release
    u64 fallback = 0; // name get uses when a name is not found; 0 for none
};

using CreateRenderContextFunction = RenderResourceContext* (*)(void* user);
// Hands a filled context to the render thread.
using DispatchRenderContextFunction = void (*)(void* user, RenderResourceContext* context);
// Waits until the render thread has executed the context, then gives it back.
using ReleaseRenderContextFunction = void (*)(void* user, RenderResourceContext* context);

struct ResourceRenderHooks {
    void* user = nullptr;
    CreateRenderContextFunction create_context = nullptr;
    DispatchRenderContextFunction dispatch_context = nullptr;
    ReleaseRenderContextFunction release_context = nullptr;
};

class ResourceManager {
public:
    // The manager's allocator is a proxy named "resource_manager" over backing; it is the default
    // allocator of every type, so backing must be thread safe or is locked by the proxy.
    explicit ResourceManager(ResourceLoader* loader, Allocator& backing = default_allocator());
    ~ResourceManager();
    ResourceManager(const ResourceManager&) = delete;
    ResourceManager& operator=(const ResourceManager&) = delete;

    // A record with the defaults, for the caller to fill; valid until the next add_type. Each
    // type is added once.
    ResourceType* add_type(u64 type);
    void set_render_callbacks(void* user, CreateRenderContextFunction create_context,
                              DispatchRenderContextFunction dispatch_context,
                              ReleaseRenderContextFunction release_context);
    void set_default_name(u64 type, u64 name);
    // One observer, the last set (the script environment's, which forgets what scripts held).
    void set_destroy_observer(ResourceDestroyObserver observer) { destroy_observer_ = observer; }

    bool has_type(u64 type) const;
    // The type's record as registered; null for an unregistered type.
    const ResourceType* type_record(u64 type) const { return find_type(type); }
    // Loaded: neither null nor the missing mark.
    bool has(u64 type, u64 name) const;
    // The name's own data (the missing mark included); null when the type or name is absent.
    void* find(u64 type, u64 name) const;
    // find, or the type's fallback resource when the name is not found (logged). A missing
    // resource gives the missing mark, not the fallback.
    void* get(u64 type, u64 name) const;
    // find and get under T's type id; the same null, missing mark and fallback as untyped.
    template <class T> T* find(u64 name) const {
        return static_cast<T*>(find(resource_type_id<T>(), name));
    }
    template <class T> T* get(u64 name) const {
        return static_cast<T*>(get(resource_type_id<T>(), name));
    }
    u32 type_version(u64 type) const;
    u32 version() const { return version_; }
    // Appends the name of every entry of the type, missing ones included, in table order.
    void resource_names(u64 type, Array<u64>& out) const;
    FileOpenRequest open_stream(u64 type, u64 name);
    // A part of the stream data, relative to its start.
    FileOpenRequest open_stream_region(u64 type, u64 name, i32 offset, i32 size);
    bool data_source_has(u64 type, u64 name);

    // Queues a load that takes one reference once completed. properties may be null (none).
    void queue_load(const u64* type, const u64* name, Bundle* bundle,
                    const EntryProperties* properties);
    // Closes the group of requests queued since the previous marker; returns its id.
    u32 marker();
    bool marker_done(u32 id) const { return id < completed_markers_; }
    // True when the request was stopped before it took a reference.
    bool cancel(u64 type, u64 name, u32 marker_id);
    // Completes what has finished, without blocking.
    void poll();
    // Blocks until the marker has come back; a marker never queued logs and returns at once.
    void wait(u32 marker_id);
    // Blocks until nothing is outstanding.
    void flush();
    void online(u64 type, u64 name);
    // Drops one reference; the last one destroys the resource. bundle names the stream slot that
    // the reference recorded.
    void release(u64 type, u64 name, Bundle* bundle);
    // Once per frame: finishes the render contexts (and their bring_in calls) two updates old.
    void update();
    // Finishes every deferred render context now.
    void release_deferred();

    ResourceLoader* loader() const { return loader_; }
    Allocator& allocator() { return allocator_; }

private:
    struct TypeEntry {
        explicit TypeEntry(Allocator& allocator) : record(allocator) {}
        u64 type = 0;
        ResourceType record;
    };

    struct DeferredRecord {
        RenderResourceContext* context;
        ResourceBringFunction bring_in;
        void* user;
        void* data;
    };

    // Index of the first type not below type.
    u32 type_position(u64 type) const;
    ResourceType* find_type(u64 type);
    const ResourceType* find_type(u64 type) const;
    // The type's record, or null with a log naming the operation.
    ResourceType* required_type(u64 type, const char* operation);
    void dispatch();
    // Completes the next finished request after a dispatch; false when nothing is outstanding.
    bool complete_next();
    void complete(const LoadRequest& request);
    // brought_in: whether bring_in ran for the data, so bring_out is its pair.
    void destroy(ResourceType& type, void* data, bool brought_in);
    void defer_context(RenderResourceContext* context);
    // Drops a bring_in still waiting for its context; true when there was one.
    bool drop_deferred_bring_in(void* data);
    void finish_deferred(u32 count);
    void add_stream_slot(u64 type, u64 name, StreamRecord& record, const LoadRequest& request);

    ProxyAllocator allocator_;
    Queue<LoadRequest> pending_;
    ResourceLoader* loader_;
    u32 next_marker_ = 0;
    u32 completed_markers_ = 0;
    u32 version_ = 0;
    Array<TypeEntry> types_; // ascending by type id
    ResourceRenderHooks hooks_;
    Array<DeferredRecord> deferred_;
    Array<u32> frames_; // deferred records added per frame, newest last
    ResourceDestroyObserver destroy_observer_ = nullptr;
};

} // namespace korvalin
