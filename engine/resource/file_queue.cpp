/*
 * Performs file reads, opens and closes on one thread, in the order submitted. submit stores two
 * copies of a request under the lock: one in pending_, which the thread drains, and one in
 * requests_, where the caller finds the outcome by id. The thread signals the request's semaphore
 * once; is_done, wait or reap takes that signal, and finish then hands over the bytes. The caller
 * must release an id it was given, or its entry and semaphore stay until the queue is destroyed.
 * FileOpenRequest wraps this sequence for opens.
 */
#include "resource/file_queue.h"

#include "foundation/log.h"
#include "resource/file_system.h"

#include <cstring>

namespace korvalin {

namespace {

FileQueue* process_queue = nullptr;

constexpr u32 semaphore_maximum = 0x7fffffff;

FileRequest blank_request(FileRequestKind kind) {
    FileRequest request{};
    request.kind = kind;
    return request;
}

} // namespace

FileQueue::FileQueue(ThreadRegistry& registry, Allocator& backing)
    : allocator_("FileQueue", backing), registry_(registry), requests_(allocator_),
      pending_(allocator_), cells_(allocator_) {
    // Made before the thread, whose first act is to wait on it.
    os::create_semaphore(work_, 0, semaphore_maximum);
    thread_id_ = registry_.create_thread("file_queue", thread_entry, this, 0);
}

FileQueue::~FileQueue() {
    if (file_io_queue() == this)
        set_file_io_queue(nullptr);
    if (thread_id_ != 0) {
        // Fetched while the thread still runs, since quit_ is not set yet.
        ThreadHandle thread = registry_.thread_handle(thread_id_);
        u32 left;
        {
            ScopedLock hold(lock_);
            quit_ = true;
            left = pending_.size() - pending_head_;
        }
        log_info("file_queue", "Stopping with %u requests not performed", left);
        os::release_semaphore(work_, 1);
        ThreadRegistry::join(thread);
    }

    // The thread is gone: nothing below races with it.
    for (u32 i = pending_head_; i < pending_.size(); ++i) {
        // Dropping a close would leak the file.
        if (pending_[i].kind == FileRequestKind::close)
            pending_[i].file.close();
    }
    // Buffered reads left here are dropped without a copy to their destination. The cells go back
    // to cells_ so that the loop below closes and frees them together.
    while (!requests_.empty()) {
        FileRequest request = requests_.back();
        requests_.pop_back();
        allocator_.deallocate(request.queue_buffer);
        // No queue is installed now: the stream closes its file at once.
        delete_object(allocator_, request.opened);
        return_cell(request.semaphore);
    }
    for (os::SemaphoreObject* cell : cells_) {
        os::close_semaphore(*cell);
        allocator_.deallocate(cell);
    }
    os::close_semaphore(work_);
}

void FileQueue::thread_entry(void* queue) {
    static_cast<FileQueue*>(queue)->thread_main();
}

void FileQueue::thread_main() {
    for (;;) {
        os::wait_semaphore(work_, os::infinite_semaphore_wait);
        FileRequest request;
        {
            // Tested with the pop under one lock: once quit is set, nothing more is taken.
            ScopedLock hold(lock_);
            if (quit_)
                return;
            if (!pop_pending(request))
                continue;
        }
        perform(request);
        // Signalled after perform has stored the outcome, so whoever takes this count finds
        // bytes_read or opened in place.
        os::release_semaphore(*request.semaphore, 1);
    }
}

// Works on the thread's own copy and without the lock during disk access, so callers can go on
// submitting. Results are written to the entry looked up again by id, because the table may have
// moved meanwhile.
void FileQueue::perform(FileRequest& request) {
    switch (request.kind) {
    case FileRequestKind::read: {
        void* into = request.queue_buffer ? request.queue_buffer : request.destination;
        os::FileTransfer transfer =
            os::read_file_at(request.file.handle, request.offset, into, request.size);
        if (transfer.bytes != request.size)
            log_info("file_queue", "Read of %u bytes at %llu delivered %llu", request.size,
                     (unsigned long long)request.offset, (unsigned long long)transfer.bytes);
        // The entry stays in the table until its semaphore is signalled, which comes after this.
        ScopedLock hold(lock_);
        if (FileRequest* entry = find(request.id))
            entry->bytes_read = u32(transfer.bytes);
        break;
    }
    case FileRequestKind::open: {
        // Left without a stream, yet still signalled by thread_main, so a wait on the id ends.
        if (request.refused)
            break;
        FileResult<SharedHandle<InputStream>> result =
            request.file_system->open_input(request.path, allocator_, true);
        if (result.error)
            log_info("file_queue", "%s", result.error);
        // The request owns the stream until it is taken; the handle's count goes.
        InputStream* stream = result.value.detach();
        ScopedLock hold(lock_);
        if (FileRequest* entry = find(request.id))
            entry->opened = stream;
        else
            delete_object(allocator_, stream);
        break;
    }
    case FileRequestKind::close:
        request.file.close();
        break;
    }
}

bool FileQueue::pop_pending(FileRequest& out) {
    if (pending_head_ == pending_.size())
        return false;
    out = pending_[pending_head_++];
    if (pending_head_ == pending_.size()) {
        pending_.clear();
        pending_head_ = 0;
    } else if (pending_head_ >= 64 && pending_head_ * 2 >= pending_.size()) {
        // Keep the ring from creeping forward while the thread never quite catches up.
        u32 left = pending_.size() - pending_head_;
        // Moved once at least 64 requests, and at least half of the array, are popped: at head 64
        // of 100 the last 36 go to the front, at 64 of 200 nothing moves. So a move copies no more
        // requests than were popped. It copies raw bytes, so FileRequest must stay trivially
        // copyable.
        std::memmove(pending_.data(), pending_.data() + pending_head_, left * sizeof(FileRequest));
        pending_.resize(left);
        pending_head_ = 0;
    }
    return true;
}

// Cells waiting in cells_ for reuse must have a count of zero: a leftover signal would make the
// next request look done before it ran. Null when there is no memory for a new cell.
os::SemaphoreObject* FileQueue::take_cell() {
    if (!cells_.empty()) {
        os::SemaphoreObject* cell = cells_.back();
        cells_.pop_back();
        return cell;
    }
    auto* cell = static_cast<os::SemaphoreObject*>(
        allocator_.allocate(sizeof(os::SemaphoreObject), alignof(os::SemaphoreObject)).pointer);
    if (cell)
        os::create_semaphore(*cell, 0, semaphore_maximum);
    return cell;
}

void FileQueue::return_cell(os::SemaphoreObject* cell) {
    u32 count = cells_.size();
    cells_.push_back(cell);
    // An unchanged size means the push found no memory; the cell is then freed instead of kept.
    if (cells_.size() == count) {
        os::close_semaphore(*cell);
        allocator_.deallocate(cell);
    }
}

// Puts the request in both arrays or in neither: if one cannot grow, both are cut back, so the
// thread cannot perform a request that has no entry. Gives -1 on failure, and the caller keeps
// what the request owned.
i32 FileQueue::submit(FileRequest& request) {
    ScopedLock hold(lock_);
    request.semaphore = take_cell();
    if (!request.semaphore)
        return -1;
    request.id = next_id_++;
    u32 table = requests_.size();
    u32 ring = pending_.size();
    requests_.push_back(request);
    pending_.push_back(request);
    if (requests_.size() == table || pending_.size() == ring) {
        requests_.resize(table);
        pending_.resize(ring);
        return_cell(request.semaphore);
        return -1;
    }
    os::release_semaphore(work_, 1);
    return request.id;
}

// The file must stay open until the read has run; a close submitted later through this queue comes
// after it. With a queue buffer the destination is written in finish, on the consumer's thread;
// without one the I/O thread writes it directly, so it must stay valid even after an early
// release.
i32 FileQueue::read(const Win32File& file, u64 offset, void* destination, u32 size,
                    bool queue_buffer) {
    FileRequest request = blank_request(FileRequestKind::read);
    request.file = file;
    request.offset = offset;
    request.destination = destination;
    request.size = size;
    if (queue_buffer && size != 0) {
        request.queue_buffer = allocator_.allocate(size, 4).pointer;
        if (!request.queue_buffer)
            return -1;
    }
    i32 id = submit(request);
    if (id == -1)
        allocator_.deallocate(request.queue_buffer);
    return id;
}

i32 FileQueue::close(const Win32File& file) {
    FileRequest request = blank_request(FileRequestKind::close);
    request.file = file;
    i32 id = submit(request);
    if (id == -1)
        request.file.close(); // the close must not be lost
    return id;
}

// The path is copied but fs is kept as a pointer and must live until the open has run. A refused
// open is still queued, so the caller gets an ordinary id that completes without a stream.
i32 FileQueue::open(FileSystem* fs, const char* path) {
    FileRequest request = blank_request(FileRequestKind::open);
    request.file_system = fs;
    u32 length = u32(std::strlen(path));
    if (!fs) {
        // Asked for by a caller that has nowhere to open from: the open yields no stream.
        request.refused = true;
    } else if (length < file_request_path_size) {
        std::memcpy(request.path, path, length + 1);
    } else {
        log_info("file_queue", "Path of %u bytes is too long to open: %.64s...", length, path);
        request.refused = true;
    }
    return submit(request);
}

i32 FileQueue::find_index(i32 id) const {
    for (u32 i = 0; i < requests_.size(); ++i) {
        if (requests_[i].id == id)
            return i32(i);
    }
    return -1;
}

FileRequest* FileQueue::find(i32 id) {
    i32 index = find_index(id);
    return index == -1 ? nullptr : &requests_[u32(index)];
}

// Call with the lock held and after taking the request's signal. A released request's bytes are
// not copied, since its destination may be gone.
void FileQueue::finish(FileRequest& request) {
    request.completed = true;
    if (request.queue_buffer) {
        if (!request.released && request.bytes_read != 0)
            std::memcpy(request.destination, request.queue_buffer, request.bytes_read);
        allocator_.deallocate(request.queue_buffer);
        request.queue_buffer = nullptr;
    }
}

// Fills the gap with the last entry, so positions change and lookups go by id. Callers hold the
// lock while the stream's destructor submits its close, so lock_ must admit the thread that
// already owns it.
void FileQueue::remove_at(u32 index) {
    FileRequest request = requests_[index];
    requests_[index] = requests_.back();
    requests_.pop_back();
    return_cell(request.semaphore);
    // Last: a stream's destructor submits its close, which may move the table.
    delete_object(allocator_, request.opened);
}

void FileQueue::reap() {
    for (u32 i = 0; i < requests_.size();) {
        FileRequest& request = requests_[i];
        // The released flag is tested first: the wait takes the signal, which for an unreleased
        // request belongs to its consumer.
        if (request.released && os::wait_semaphore(*request.semaphore, 0)) {
            finish(request);
            remove_at(i); // the last entry moved here: look at this place again
        } else {
            ++i;
        }
    }
}

// An id without an entry counts as done, so polling after a failed submission ends. The first
// successful poll takes the signal and sets completed, which answers later polls.
bool FileQueue::is_done(i32 id) {
    ScopedLock hold(lock_);
    FileRequest* request = find(id);
    if (!request || request->completed)
        return true;
    if (!os::wait_semaphore(*request->semaphore, 0))
        return false;
    finish(*request);
    reap();
    return true;
}

void FileQueue::wait(i32 id) {
    os::SemaphoreObject* semaphore;
    {
        ScopedLock hold(lock_);
        FileRequest* request = find(id);
        if (!request || request->completed)
            return;
        // The entry may move while the lock is down, but its cell does not. There is one signal,
        // so a second waiter on the same id could block for good.
        semaphore = request->semaphore;
    }
    // Unlocked: the entry cannot go while its one consumer waits for it.
    os::wait_semaphore(*semaphore, os::infinite_semaphore_wait);
    ScopedLock hold(lock_);
    if (FileRequest* request = find(id))
        finish(*request);
    reap();
}

// Does not wait: a request not yet marked completed is left for a later reap. A stream that nobody
// took is destroyed with its entry.
void FileQueue::release(i32 id) {
    ScopedLock hold(lock_);
    i32 index = find_index(id);
    if (index == -1)
        return;
    FileRequest& request = requests_[u32(index)];
    if (request.completed)
        remove_at(u32(index));
    else
        request.released = true;
}

u32 FileQueue::bytes_read(i32 id) {
    ScopedLock hold(lock_);
    FileRequest* request = find(id);
    return request ? request->bytes_read : 0;
}

u32 FileQueue::live_requests() {
    ScopedLock hold(lock_);
    return requests_.size();
}

// Ownership passes to the handle; clearing opened keeps remove_at from deleting the stream, and a
// second take gives an empty handle.
SharedHandle<InputStream> FileQueue::take_stream(i32 id) {
    ScopedLock hold(lock_);
    FileRequest* request = find(id);
    if (!request || !request->opened)
        return {};
    InputStream* stream = request->opened;
    request->opened = nullptr;
    return SharedHandle<InputStream>::adopt(allocator_, stream);
}

void create_file_queue(Allocator& allocator, ThreadRegistry& registry, Allocator& backing) {
    FileQueue* queue = make_object<FileQueue>(allocator, registry, backing);
    if (queue && !queue->running()) {
        log_info("file_queue", "No I/O thread: files are read on the calling threads");
        delete_object(allocator, queue);
        queue = nullptr;
    }
    process_queue = queue;
    set_file_io_queue(queue);
}

// Both pointers are cleared before the delete, so nothing new reaches the queue while it stops.
// The allocator must be the one given to create_file_queue.
void destroy_file_queue(Allocator& allocator) {
    FileQueue* queue = process_queue;
    process_queue = nullptr;
    set_file_io_queue(nullptr);
    delete_object(allocator, queue);
}

FileQueue* file_queue() {
    return process_queue;
}

i32 file_queue_open(FileSystem* fs, const char* path) {
    return process_queue ? process_queue->open(fs, path) : -1;
}

SharedHandle<InputStream> file_queue_take_stream(i32 id) {
    return process_queue ? process_queue->take_stream(id) : SharedHandle<InputStream>();
}

FileOpenRequest::FileOpenRequest(FileSystem* fs, const char* path_text)
    : region_offset(-1), region_size(-1), request_id(0) {
    std::memset(path, 0, sizeof path);
    // A path too long is refused by the queue, not cut here.
    if (std::strlen(path_text) < sizeof path)
        std::strcpy(path, path_text);
    request_id = file_queue_open(fs, path_text);
}

void FileOpenRequest::set_region(i32 offset, i32 size) {
    region_offset = offset;
    region_size = size;
}

bool FileOpenRequest::is_done() {
    return file_queue_is_done(request_id);
}

void FileOpenRequest::release() {
    file_queue_release(request_id);
}

// The stream is taken before the release, which would destroy it. The id is spent afterwards, so a
// second call gives an empty archive.
InputArchive FileOpenRequest::take_archive() {
    file_queue_wait(request_id);
    SharedHandle<InputStream> stream = file_queue_take_stream(request_id);
    file_queue_release(request_id);
    if (!stream)
        return InputArchive();
    if (region_offset == -1)
        return InputArchive(stream, 0, stream->size);
    // Going through u32 avoids sign extension: an offset of 0x80000000, negative as i32, becomes
    // 2147483648 and not a huge 64-bit value.
    return InputArchive(stream, u64(u32(region_offset)), u64(u32(region_size)));
}

} // namespace korvalin
