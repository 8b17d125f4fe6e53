// FileQueue: the engine's one I/O thread, "file_queue". Every read of a file input stream, every
// open asked for with a FileOpenRequest and the close of every input file run on it, one at a
// time, in submission order. Callers on any thread submit a request, get an id, and later poll
// or wait for it; read bytes and opened streams are handed over when the caller sees completion.
//
// One queue per process, made by create_file_queue after the thread registry and destroyed late
// in shutdown; while it exists it is also the installed FileIoQueue of the foundation streams.
// The queue allocates its tables, semaphore cells, read buffers, handle counts and every stream
// its opens make from its allocator. The lock is held only for bookkeeping, never during I/O.
//
// Each id has one consumer, which polls or waits for it and releases it exactly once; a request
// released before completion is reaped (its buffer freed unread into, its stream destroyed) by a
// later successful poll or wait. Destroying the queue drops requests the thread has not taken:
// their buffers and streams are freed, and files whose close was dropped are closed at once.
//
// Failure: a read that falls short delivers only the bytes that arrived (bytes_read says how
// many); an open that fails, has no file system, or whose path does not fit the 256-byte record,
// yields no stream.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/io/file_io_queue.h"
#include "foundation/io/input_archive.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/thread_registry.h"
#include "platform/os/semaphore.h"

namespace korvalin {

class FileSystem;

enum class FileRequestKind : i32 { read = 0, open = 1, close = 2 };

// Longest path of an open, with its NUL.
constexpr u32 file_request_path_size = 256;

struct FileRequest {
    i32 id;
    os::SemaphoreObject* semaphore; // signalled once, by the thread, when the request was performed
    FileRequestKind kind;
    bool completed; // the consumer has seen the semaphore
    bool released;  // the submitter let the id go before completion
    bool refused;   // an open without a file system or whose path did not fit: nothing is performed
    Win32File file; // read and close
    // read
    u64 offset;
    void* destination;
    void* queue_buffer; // null unless the read asked for one
    u32 size;
    u32 bytes_read;
    // open
    FileSystem* file_system;
    char path[file_request_path_size];
    InputStream* opened; // the stream an open made, until taken
};

class FileQueue final : public FileIoQueue {
public:
    // Starts the thread; running() is false when the registry could not start it. Everything the
    // queue owns (tables, cells, queue buffers, opened streams) comes from its "FileQueue" proxy
    // over backing, which locks when backing is not thread safe.
    FileQueue(ThreadRegistry& registry, Allocator& backing);
    ~FileQueue() override;
    FileQueue(const FileQueue&) = delete;
    FileQueue& operator=(const FileQueue&) = delete;

    i32 read(const Win32File& file, u64 offset, void* destination, u32 size,
             bool queue_buffer) override;
    i32 close(const Win32File& file) override;
    // Opens path for input through fs on the thread, with asynchronous read-ahead.
    i32 open(FileSystem* fs, const char* path);

    bool is_done(i32 id) override;
    void wait(i32 id) override;
    void release(i32 id) override;
    u32 bytes_read(i32 id) override;
    // For a completed open: moves its stream out (an empty handle when the open failed or the
    // stream was taken before). The caller still releases the id.
    SharedHandle<InputStream> take_stream(i32 id);

    // Requests submitted and not yet removed (released ones wait here to be reaped).
    u32 live_requests();
    bool running() const { return thread_id_ != 0; }
    Allocator& allocator() { return allocator_; }

private:
    static void thread_entry(void* queue);
    void thread_main();
    void perform(FileRequest& request);

    i32 submit(FileRequest& request);
    i32 find_index(i32 id) const;
    FileRequest* find(i32 id);
    void finish(FileRequest& request);
    void reap();
    void remove_at(u32 index);
    os::SemaphoreObject* take_cell();
    void return_cell(os::SemaphoreObject* cell);
    bool pop_pending(FileRequest& out);

    ProxyAllocator allocator_;
    ThreadRegistry& registry_;
    u32 thread_id_ = 0;
    Mutex lock_;
    i32 next_id_ = 0;
    PodArray<FileRequest> requests_;
    os::SemaphoreObject work_;
    // Copies of the requests the thread has not taken, oldest at pending_head_.
    PodArray<FileRequest> pending_;
    u32 pending_head_ = 0;
    PodArray<os::SemaphoreObject*> cells_;
    bool quit_ = false;
};

// Makes the process's queue from allocator and installs it; no queue (everything then works
// directly on the calling thread) when allocation or the thread failed.
void create_file_queue(Allocator& allocator, ThreadRegistry& registry,
                       Allocator& backing = default_allocator());
// Uninstalls the queue, stops its thread and gives its memory back to allocator.
void destroy_file_queue(Allocator& allocator);
FileQueue* file_queue();

// The calls of the process's queue. Without one, open returns -1 and take_stream gives an empty
// handle.
i32 file_queue_open(FileSystem* fs, const char* path);
SharedHandle<InputStream> file_queue_take_stream(i32 id);

// A queued open of a file by path, with an optional region, completed into an InputArchive. A
// plain value: callers copy it freely, and use one copy of it to the end.
struct FileOpenRequest {
    FileOpenRequest(FileSystem* fs, const char* path);

    // The part of the file that take_archive covers.
    void set_region(i32 offset, i32 size);
    bool is_done();
    // Abandons the open; its stream is destroyed when the request is removed.
    void release();
    // Waits for the open and builds an archive over the stream: the whole file, or the region.
    // An archive with no stream (every read fails) when the open failed. The request is spent.
    InputArchive take_archive();

    char path[file_request_path_size];
    i32 region_offset;
    i32 region_size;
    i32 request_id;
};

} // namespace korvalin
