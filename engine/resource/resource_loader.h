// ResourceLoader: the background half of resource loading. Its one thread, "resource_loader",
// takes LoadRequests in the order they were pushed, opens each resource in the bundle the
// request names or through the data source, builds it with the type's load callback (or reads
// its bytes raw from the type's allocator) and hands the finished record back on a second ring.
// Every pushed record, skipped or not, comes back exactly once, in push order. The loader keeps
// no table of resources: ResourceManager decides what to load and owns what comes back.
//
// Ownership: the application builds the loader after the data source and destroys it after the
// manager and before the data source. The rings live in the loader's "resource_loader" proxy.
//
// Threads: push, try_pop_done, pop_done, cancel, has and open_stream are called on the main
// thread; one lock guards both rings and is never held while a resource is opened or built.
// Load callbacks run on the loader thread.
//
// Failure: a resource its bundle does not hold, or whose data cannot be opened or read whole,
// comes back missing with no result. The thread cannot be started, or a ring cannot grow: fatal.
#pragma once

#include "foundation/containers/queue.h"
#include "foundation/io/input_archive.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/event.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/thread_registry.h"
#include "platform/os/semaphore.h"
#include "resource/file_queue.h"
#include "resource/package_entry.h"

namespace korvalin {

class Bundle;
class RenderResourceContext;
class ResourceDataSource;

// A type's load callback: builds the resource from the archive on the loader thread, allocating
// from allocator; may record render-resource creation in context. Null result: no data.
using ResourceLoadFunction = void* (*)(void* user, const u64* name, InputArchive& archive,
                                       Allocator& allocator, RenderResourceContext* context,
                                       const EntryProperties* properties);

enum class LoadRequestKind : u32 { resource = 0, marker = 1 };

// One resource load or marker, copied by value through both rings.
struct LoadRequest {
    LoadRequestKind kind = LoadRequestKind::resource;
    u64 type = 0;
    u64 name = 0;
    EntryProperties properties{}; // handed to the load callback untouched
    Bundle* bundle = nullptr;     // null: open through the data source
    Allocator* allocator = nullptr;
    u32 alignment = 4; // of a raw read
    RenderResourceContext* render_context = nullptr;
    ResourceLoadFunction load = nullptr; // null: raw read
    void* user = nullptr;
    bool already_loaded = false; // the manager took a reference instead; skipped here
    u32 marker_id = 0;
    bool cancelled = false;
    bool missing = false;
    void* result = nullptr;
    i32 stream_offset = -1; // place of the stream data in the bundle's companion; -1 for none
    i32 stream_size = -1;
};

// Marks the oldest resource request of the queue with this type, name and marker id that is not
// cancelled yet cancelled and returns it; null when none matches.
LoadRequest* cancel_queued(Queue<LoadRequest>& queue, u64 type, u64 name, u32 marker_id);

class ResourceLoader {
public:
    // data_source may be null (the project runs from bundles). The rings come from a proxy named
    // "resource_loader" over backing, which must be thread safe or is locked by the proxy.
    ResourceLoader(ThreadRegistry* registry, ResourceDataSource* data_source,
                   Allocator& backing = default_allocator());
    // Ends the thread after the request in hand; records still queued are dropped unworked.
    ~ResourceLoader();
    ResourceLoader(const ResourceLoader&) = delete;
    ResourceLoader& operator=(const ResourceLoader&) = delete;

    void push(const LoadRequest& request);
    // The oldest finished record, without waiting; false when none is finished yet.
    bool try_pop_done(LoadRequest& out);
    // Waits for the oldest finished record; false at once when nothing is outstanding.
    bool pop_done(LoadRequest& out);
    // Marks the oldest queued resource request with this type, name and marker id that is not
    // cancelled yet cancelled.
    // True when it took no reference (not already loaded); false when it did or none matched.
    bool cancel(u64 type, u64 name, u32 marker_id);

    // Whether the data source has the resource; false without a data source.
    bool has(u64 type, u64 name);
    // Where the resource's stream data lies, opened on the file queue: the bundle's companion
    // region, or the data source's stream file (with the region when offset is not -1). Without
    // a bundle or a data source the request opens nothing.
    FileOpenRequest open_stream(u64 type, u64 name, Bundle* bundle, i32 offset, i32 size);

    ResourceDataSource* data_source() const { return data_source_; }
    // Pushed records whose finished record has not been taken yet.
    u32 outstanding();

private:
    static void thread_entry(void* loader);
    void thread_main();
    void work(LoadRequest& request);

    ResourceDataSource* data_source_;
    ThreadRegistry* registry_;
    ProxyAllocator allocator_;
    u32 outstanding_ = 0;
    Queue<LoadRequest> requests_;
    Queue<LoadRequest> done_;
    Mutex lock_;
    u32 thread_id_ = 0;
    bool quit_ = false;
    Event exited_;
    os::SemaphoreObject request_semaphore_;
    os::SemaphoreObject done_semaphore_;
};

} // namespace korvalin
