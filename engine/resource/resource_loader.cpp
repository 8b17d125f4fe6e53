/*
 * Runs loads on one thread between two rings. The main thread pushes a record and releases the
 * request semaphore; thread_main pops it, lets work open and build the resource where there is
 * something to do, then puts it on the done ring and releases the done semaphore. The lock guards
 * both rings, the outstanding count and the quit flag. A record is on its ring before a waiter can
 * take it, so a successful wait finds one, except for the wake-up that ends the thread.
 */
#include "resource/resource_loader.h"

#include "foundation/fatal_error.h"
#include "foundation/log.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/id_hash.h"
#include "resource/bundle.h"
#include "resource/resource_data_source.h"

namespace korvalin {

namespace {

constexpr u32 semaphore_maximum = 0x7fffffff;

const char* type_text(u64 type) {
    return IdHash64::to_string(IdHash64(type));
}

} // namespace

ResourceLoader::ResourceLoader(ThreadRegistry* registry, ResourceDataSource* data_source,
                               Allocator& backing)
    : data_source_(data_source), registry_(registry), allocator_("resource_loader", backing),
      requests_(allocator_), done_(allocator_), exited_(true, false, "resource loader exited") {
    os::create_semaphore(request_semaphore_, 0, semaphore_maximum);
    os::create_semaphore(done_semaphore_, 0, semaphore_maximum);
    // Started last, because the new thread waits on the request semaphore at once.
    thread_id_ = registry_->create_thread("resource_loader", thread_entry, this, 0);
    if (thread_id_ == 0)
        show_fatal_error("Cannot start the resource loader thread");
}

ResourceLoader::~ResourceLoader() {
    ThreadHandle handle = registry_->thread_handle(thread_id_);
    {
        ScopedLock hold(lock_);
        quit_ = true;
    }
    // No record stands behind this release: it only wakes a thread that may be waiting on an empty
    // ring, which then sees quit_.
    os::release_semaphore(request_semaphore_, 1);
    exited_.wait();
    ThreadRegistry::join(handle);
    os::close_semaphore(request_semaphore_);
    os::close_semaphore(done_semaphore_);
}

void ResourceLoader::push(const LoadRequest& request) {
    ScopedLock hold(lock_);
    if (!requests_.push_back(request))
        show_fatal_error("Out of memory for the resource loader's requests");
    os::release_semaphore(request_semaphore_, 1);
    ++outstanding_;
}

bool ResourceLoader::try_pop_done(LoadRequest& out) {
    ScopedLock hold(lock_);
    // The zero timeout makes this a poll, so holding the lock here cannot stall the loader thread.
    if (!os::wait_semaphore(done_semaphore_, 0))
        return false;
    out = done_.pop_front();
    --outstanding_;
    return true;
}

bool ResourceLoader::pop_done(LoadRequest& out) {
    {
        ScopedLock hold(lock_);
        // Without this test an idle loader would leave the caller waiting for ever below.
        if (outstanding_ == 0)
            return false;
    }
    // Waits without the lock, which the loader thread needs to put its finished record on the
    // ring.
    os::wait_semaphore(done_semaphore_, os::infinite_semaphore_wait);
    ScopedLock hold(lock_);
    out = done_.pop_front();
    --outstanding_;
    return true;
}

// The pointer returned lies inside the queue, so use it before the queue changes and, for the
// loader's ring, under its lock. Markers never match.
LoadRequest* cancel_queued(Queue<LoadRequest>& queue, u64 type, u64 name, u32 marker_id) {
    for (u32 i = 0; i < queue.size(); ++i) {
        LoadRequest& request = queue[i];
        // A request cancelled before is passed over: a resource listed twice has two requests,
        // and each cancel must stop one of them.
        if (request.kind == LoadRequestKind::resource && !request.cancelled &&
            request.type == type && request.name == name && request.marker_id == marker_id) {
            request.cancelled = true;
            return &request;
        }
    }
    return nullptr;
}

bool ResourceLoader::cancel(u64 type, u64 name, u32 marker_id) {
    ScopedLock hold(lock_);
    // A request the thread has already popped cannot match here: it runs to its end and comes back
    // uncancelled.
    LoadRequest* request = cancel_queued(requests_, type, name, marker_id);
    return request && !request->already_loaded;
}

bool ResourceLoader::has(u64 type, u64 name) {
    return data_source_ && data_source_->has(type, name);
}

FileOpenRequest ResourceLoader::open_stream(u64 type, u64 name, Bundle* bundle, i32 offset,
                                            i32 size) {
    if (bundle)
        return bundle->open_stream(offset, size);
    if (!data_source_) {
        log_info("resource_loader", "No stream data for %s %s: no bundle and no data source",
                 type_text(type), type_text(name));
        return FileOpenRequest(nullptr, "");
    }
    FileOpenRequest request = data_source_->open_stream(type, name);
    if (offset != -1)
        request.set_region(offset, size);
    return request;
}

u32 ResourceLoader::outstanding() {
    ScopedLock hold(lock_);
    return outstanding_;
}

void ResourceLoader::thread_entry(void* loader) {
    static_cast<ResourceLoader*>(loader)->thread_main();
}

void ResourceLoader::thread_main() {
    for (;;) {
        os::wait_semaphore(request_semaphore_, os::infinite_semaphore_wait);
        LoadRequest request;
        {
            ScopedLock hold(lock_);
            // Tested before the pop, since the ring may hold nothing when the destructor woke the
            // thread.
            if (quit_)
                break;
            request = requests_.pop_front();
        }
        // Markers, cancelled loads and loads already satisfied by a reference skip the work but
        // still go through the done ring, which keeps completion in push order.
        if (!request.cancelled && request.kind == LoadRequestKind::resource &&
            !request.already_loaded)
            work(request);
        {
            ScopedLock hold(lock_);
            if (!done_.push_back(request))
                show_fatal_error("Out of memory for the resource loader's finished requests");
        }
        os::release_semaphore(done_semaphore_, 1);
    }
    exited_.set();
}

// Writes the result, the stream place or the missing flag into the thread's own copy of the
// request, so it needs no lock.
void ResourceLoader::work(LoadRequest& request) {
    // The opened stream and what it allocates live only as long as this request.
    ScopedTempAllocator temp(thread_temp_pool());
    InputArchive archive;
    if (request.bundle) {
        BundleEntry entry = request.bundle->open_entry(request.type, request.name);
        if (entry.missing) {
            request.missing = true;
            return;
        }
        archive = entry.archive;
        request.stream_offset = i32(entry.stream_offset);
        request.stream_size = i32(entry.stream_size);
    } else {
        SharedHandle<InputStream> stream;
        if (data_source_)
            stream = data_source_->open(request.type, request.name, temp);
        if (!stream) {
            log_info("resource_loader", "Cannot open %s %s", type_text(request.type),
                     type_text(request.name));
            request.missing = true;
            return;
        }
        archive = InputArchive(stream, 0, stream->size);
    }

    // A null result from the callback is passed on as it is and does not set missing.
    if (request.load) {
        request.result = request.load(request.user, &request.name, archive, *request.allocator,
                                      request.render_context, &request.properties);
        return;
    }
    // An empty resource has no block to read: the result stays null and missing stays false.
    if (archive.size == 0)
        return;
    void* block = request.allocator->allocate(archive.size, request.alignment).pointer;
    if (!block || !archive.read(block, archive.size)) {
        // Half-read bytes would pass for the resource: report it missing instead.
        log_info("resource_loader", "Cannot read the %llu bytes of %s %s",
                 (unsigned long long)archive.size, type_text(request.type),
                 type_text(request.name));
        request.allocator->deallocate(block);
        request.missing = true;
        return;
    }
    request.result = block;
}

} // namespace korvalin
