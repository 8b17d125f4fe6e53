// SteamCloud: the user's cloud files, read and written without blocking the frame. Every request
// becomes a command on the "steam_cloud" command thread and an operation record the caller polls
// by id until it is done, then closes.
// The files' form is cloud_file.h's.
//
// Ownership: create makes the one object from the application static allocator and keeps it in
// steam_services(); destroy ends it. It owns a "steam_cloud" proxy over the default allocator,
// from which its records, commands and their data come; a read record owns its result until it is
// closed. Destroying the cloud closes every record and frees the data of commands that never
// completed, write data still queued included.
//
// Threads: everything here is the main thread's, except the commands' work, which runs on the
// command thread and touches only the remote-storage interface taken at creation, the command and
// the allocator. Posting blocks while 16 requests wait. Failure: every failure is a record's
// CloudError; create is false (and makes nothing) without remote storage or with cloud storage off
// for the app.
#pragma once

#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/command_thread.h"
#include "script/operation_map.h"
#include "steam/cloud_file.h"

namespace korvalin {

namespace steamworks {
class SteamRemoteStorageApi;
}

enum CloudOperationKind : u32 {
    cloud_read_operation = 300,
    cloud_write_operation = 301,
    cloud_forget_operation = 302,
    cloud_delete_operation = 303,
};

enum CloudOperationState : i32 { cloud_pending = 1, cloud_done = 2 };

// Write, forget and delete records.
class CloudOperation final : public AsyncOperation {
public:
    explicit CloudOperation(u32 operation_kind) : AsyncOperation(operation_kind) {}

    i32 state = cloud_pending;
    i32 error = cloud_error_none;
};

class CloudReadOperation final : public AsyncOperation {
public:
    explicit CloudReadOperation(Allocator& owner)
        : AsyncOperation(cloud_read_operation), owner(&owner) {}
    ~CloudReadOperation() override { owner->deallocate(data); }

    Allocator* owner;
    i32 state = cloud_pending;
    i32 error = cloud_error_none;
    u32 size = 0;
    // The file's contents (inner header and value), owned.
    void* data = nullptr;
};

// Waits between read attempts; on the command thread.
using CloudSleep = void (*)(u32 milliseconds);

class SteamCloud {
public:
    static constexpr u32 queue_size = 16;
    static constexpr u32 read_attempts = 10;
    static constexpr u32 retry_delay_ms = 500;

    static bool create(ThreadRegistry& registry);
    static void destroy();

    // backing: what the "steam_cloud" proxy draws on (thread safe); create gives the default
    // allocator.
    SteamCloud(ThreadRegistry& registry, steamworks::SteamRemoteStorageApi& storage,
               Allocator& backing);
    ~SteamCloud();
    SteamCloud(const SteamCloud&) = delete;
    SteamCloud& operator=(const SteamCloud&) = delete;

    // Each makes a pending record and posts its command; the record's id. write takes over data
    // (size bytes from allocator()), whatever becomes of the request.
    u32 read(const char* name);
    u32 write(const char* name, void* data, u32 size);
    u32 forget(const char* name);
    u32 remove(const char* name);

    // Null for an id that names no record.
    AsyncOperation* find(u32 id) const;
    // Frees the record and a read's result; nothing for an id that names none.
    void close(u32 id);
    // Completes the requests that have finished.
    void update();

    Allocator& allocator() { return allocator_; }
    steamworks::SteamRemoteStorageApi& storage() { return *storage_; }
    CloudSleep sleep() const { return sleep_; }
    // Before the first read is posted.
    void set_sleep(CloudSleep sleep) { sleep_ = sleep; }

    static const char* error_text(i32 code);

private:
    template <class Record, class CommandKind, class... Extra>
    u32 post(Record* record, const char* name, Extra... extra);

    ProxyAllocator allocator_;
    CommandThread thread_;
    OperationMap operations_;
    steamworks::SteamRemoteStorageApi* storage_;
    CloudSleep sleep_;
};

} // namespace korvalin
