/*
 * Carries file requests to Steam's remote storage without holding up the caller. Each request is a
 * pair under one id: a record in operations_, which the caller polls through find and gives up
 * through close, and a command posted to thread_. A command's execute does the storage work and
 * keeps the outcome in its own fields; its complete, reached through update, looks the record up
 * by id and fills it in. So requests finish only if update is called, and a record may be closed
 * early because the command holds no pointer to it.
 */
#include "steam/steam_cloud.h"

#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/string.h"
#include "platform/steamworks/steam_remote_storage_api.h"
#include "script/savedata.h"
#include "steam/steam_services.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace korvalin {

namespace {

constexpr char log_system[] = "Cloud";

void sleep_for(u32 milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Copies the bytes because a u32 at an arbitrary offset may not be aligned.
u32 read_u32(const void* bytes, u32 offset) {
    u32 value;
    std::memcpy(&value, static_cast<const u8*>(bytes) + offset, sizeof value);
    return value;
}

// What every command holds: the cloud (whose allocator it came from), its request's id and the
// file name.
class CloudCommand : public Command {
public:
    CloudCommand(SteamCloud& cloud, u32 id, const char* name)
        : cloud_(cloud), id_(id), name_(cloud.allocator(), name) {}

protected:
    // Null once the request is closed, so callers test it before use. The cast is unchecked:
    // Record must fit the type the id was added with.
    template <class Record> Record* record() const {
        return static_cast<Record*>(cloud_.find(id_));
    }

    SteamCloud& cloud_;
    u32 id_;
    String name_;
};

class ReadCommand final : public CloudCommand {
public:
    using CloudCommand::CloudCommand;
    // A result the record never took (closed meanwhile, or the cloud went first).
    ~ReadCommand() override { cloud_.allocator().deallocate(result_); }

    void execute() override {
        const char* name = name_.c_str();
        steamworks::SteamRemoteStorageApi& storage = cloud_.storage();
        Allocator& a = cloud_.allocator();
        // The loop has no condition of its own: the last attempt returns on every path, which
        // needs read_attempts to be at least 1. The wait comes before each attempt but the first,
        // so n attempts sleep at most n - 1 times.
        for (u32 attempt = 1;; ++attempt) {
            if (attempt > 1)
                cloud_.sleep()(SteamCloud::retry_delay_ms);
            bool last = attempt == SteamCloud::read_attempts;
            // A missing file is final at once; only an empty file or a mismatched read is tried
            // again.
            if (!storage.file_exists(name)) {
                log_info(log_system, "File %s not found", name);
                error_ = cloud_error_non_existing_file;
                return;
            }
            i32 size = storage.file_size(name);
            if (size <= 0) {
                if (last) {
                    log_info(log_system, "File %s is empty", name);
                    error_ = cloud_error_broken_file;
                    return;
                }
                log_info(log_system, "File %s is empty, retrying...", name);
                continue;
            }
            // The value reader wants its bytes 8-aligned when the file is bare contents.
            void* buffer = a.allocate(u64(size), 16).pointer;
            if (!buffer) {
                error_ = cloud_error_broken_file;
                return;
            }
            i32 read = storage.file_read(name, buffer, size);
            if (read != size) {
                a.deallocate(buffer);
                if (last) {
                    log_info(log_system, "File %s could not be loaded fully %u != %u", name,
                             u32(read), u32(size));
                    error_ = cloud_error_broken_file;
                    return;
                }
                log_info(log_system, "File %s has mismatched size %u != %u, retrying...", name,
                         u32(read), u32(size));
                continue;
            }
            void* inflated = nullptr;
            u32 inflated_size = 0;
            error_ = cloud_file_contents(a, buffer, u32(size), inflated, inflated_size);
            if (error_ == cloud_error_unsupported_version)
                log_info(log_system, "File %s has unsupported version %u", name,
                         read_u32(buffer, 8));
            else if (error_ == cloud_error_broken_file)
                log_info(log_system, "File %s is broken", name);
            // After an error, or when the contents were inflated into a second block, buffer is no
            // longer needed. With neither, buffer itself holds the contents and is kept. It is
            // freed only here because the version log line above still reads it.
            if (error_ != cloud_error_none || inflated) {
                a.deallocate(buffer);
                result_ = inflated;
                size_ = inflated_size;
            } else {
                result_ = buffer;
                size_ = u32(size);
            }
            return;
        }
    }

    bool complete() override {
        auto* operation = record<CloudReadOperation>();
        // The result stays with the command, whose destructor frees it.
        if (!operation)
            return true;
        operation->state = cloud_done;
        operation->error = error_;
        if (error_ == cloud_error_none) {
            operation->data = result_;
            operation->size = size_;
            // The record holds the data from now on; without this the command's destructor would
            // free it under the record.
            result_ = nullptr;
        }
        return true;
    }

private:
    void* result_ = nullptr;
    u32 size_ = 0;
    i32 error_ = cloud_error_none;
};

class WriteCommand final : public CloudCommand {
public:
    // Takes over data, which must come from the cloud's allocator because the command frees it
    // there.
    WriteCommand(SteamCloud& cloud, u32 id, const char* name, void* data, u32 size)
        : CloudCommand(cloud, id, name), data_(data), size_(size) {}
    // Data of a write that never completed goes with the command.
    ~WriteCommand() override { cloud_.allocator().deallocate(data_); }

    void execute() override {
        Allocator& a = cloud_.allocator();
        void* file = nullptr;
        u32 size = size_;
        if (savedata_encode(a, data_, file, size, cloud_outer_header_size)) {
            // Three 4-byte words, 12 bytes in all, at the front of the encoded block. The version
            // sits at offset 8, where ReadCommand reads it for its log line.
            const u32 header[3] = {cloud_outer_magic[0], cloud_outer_magic[1], cloud_outer_version};
            std::memcpy(file, header, sizeof header);
            written_ = cloud_.storage().file_write(name_.c_str(), file, i32(size));
            a.deallocate(file);
        }
        // Covers a failed encoding as well as a failed write, since written_ starts false.
        if (!written_)
            log_info(log_system, "Failed to write %s", name_.c_str());
    }

    bool complete() override {
        cloud_.allocator().deallocate(data_);
        data_ = nullptr;
        if (auto* operation = record<CloudOperation>()) {
            operation->state = cloud_done;
            operation->error = written_ ? cloud_error_none : cloud_error_save_failed;
        }
        return true;
    }

private:
    void* data_;
    u32 size_;
    bool written_ = false;
};

// Forget and delete: one call whose failure has its own error and log line.
class FileCommand final : public CloudCommand {
public:
    FileCommand(SteamCloud& cloud, u32 id, const char* name, bool forget)
        : CloudCommand(cloud, id, name), forget_(forget) {}

    void execute() override {
        steamworks::SteamRemoteStorageApi& storage = cloud_.storage();
        const char* name = name_.c_str();
        // forget_ picks the storage call here, and later the log text and the error code that go
        // with it.
        done_ = forget_ ? storage.file_forget(name) : storage.file_delete(name);
        if (!done_)
            log_info(log_system, forget_ ? "Failed to forget %s" : "Failed to delete %s", name);
    }

    bool complete() override {
        if (auto* operation = record<CloudOperation>()) {
            operation->state = cloud_done;
            operation->error =
                done_ ? cloud_error_none
                      : (forget_ ? cloud_error_forget_failed : cloud_error_delete_failed);
        }
        return true;
    }

private:
    bool forget_;
    bool done_ = false;
};

} // namespace

bool SteamCloud::create(ThreadRegistry& registry) {
    steamworks::SteamRemoteStorageApi* storage = steamworks::steam_remote_storage();
    if (!storage || !storage->is_cloud_enabled_for_app())
        return false;
    // The object itself lives in the static allocator; its records, commands and buffers come from
    // a proxy over the default one. A failed allocation leaves the services' pointer null and
    // returns false.
    SteamCloud* cloud =
        make_object<SteamCloud>(static_allocator(), registry, *storage, default_allocator());
    steam_services().cloud = cloud;
    return cloud != nullptr;
}

void SteamCloud::destroy() {
    SteamCloud* cloud = steam_services().cloud;
    // Cleared first so that nothing reached during destruction finds the dying object through the
    // services.
    steam_services().cloud = nullptr;
    if (cloud)
        delete_object(static_allocator(), cloud);
}

// allocator_ has to be built before thread_ and operations_ and destroyed after them: both are
// given it, and commands left in thread_ free their memory through it.
SteamCloud::SteamCloud(ThreadRegistry& registry, steamworks::SteamRemoteStorageApi& storage,
                       Allocator& backing)
    : allocator_("steam_cloud", backing), thread_(allocator_, registry, queue_size, "steam_cloud"),
      operations_(allocator_), storage_(&storage), sleep_(sleep_for) {}

SteamCloud::~SteamCloud() {
    // Lets finished commands fill their records before these are closed. A command completed later
    // finds no record and keeps its result for its own destructor to free.
    thread_.update();
    while (!operations_.empty())
        close(operations_.first_id());
    // The thread's destructor then finishes what is queued and frees every command left,
    // completed or not, with the data it holds.
}

// Adds the record, then posts a command that knows it by id. 0 means no record could be made or
// added, so there is nothing to poll or close. Any other id has a record even when the command
// could not be posted, so the caller learns of that failure by polling as usual.
template <class Record, class CommandKind, class... Extra>
u32 SteamCloud::post(Record* record, const char* name, Extra... extra) {
    u32 id = record ? operations_.add(record) : 0;
    if (id == 0) {
        if (record)
            delete_object(allocator_, record);
        return 0;
    }
    auto* command = make_object<CommandKind>(allocator_, *this, id, name, extra...);
    if (command && !thread_.post(command)) {
        delete_object(allocator_, command);
        command = nullptr;
    }
    // A request that cannot run is done at once, failed.
    if (!command) {
        record->state = cloud_done;
        record->error = record->kind == cloud_read_operation     ? i32(cloud_error_broken_file)
                        : record->kind == cloud_write_operation  ? i32(cloud_error_save_failed)
                        : record->kind == cloud_forget_operation ? i32(cloud_error_forget_failed)
                                                                 : i32(cloud_error_delete_failed);
    }
    return id;
}

u32 SteamCloud::read(const char* name) {
    return post<CloudReadOperation, ReadCommand>(
        make_object<CloudReadOperation>(allocator_, allocator_), name);
}

// Owns data from the call on, whatever the outcome, so the caller must not free it. post is not
// used because its failure paths would not release data.
u32 SteamCloud::write(const char* name, void* data, u32 size) {
    auto* record = make_object<CloudOperation>(allocator_, cloud_write_operation);
    if (!record) {
        allocator_.deallocate(data);
        return 0;
    }
    u32 id = operations_.add(record);
    if (id == 0) {
        delete_object(allocator_, record);
        allocator_.deallocate(data);
        return 0;
    }
    auto* command = make_object<WriteCommand>(allocator_, *this, id, name, data, size);
    // Without a command nothing has taken data yet, so it is freed here. A command that was made
    // but not posted frees it in its destructor, and freeing it here too would release it twice.
    if (!command)
        allocator_.deallocate(data);
    else if (!thread_.post(command))
        delete_object(allocator_, command);
    else
        return id;
    record->state = cloud_done;
    record->error = cloud_error_save_failed;
    return id;
}

u32 SteamCloud::forget(const char* name) {
    return post<CloudOperation, FileCommand>(
        make_object<CloudOperation>(allocator_, cloud_forget_operation), name, true);
}

u32 SteamCloud::remove(const char* name) {
    return post<CloudOperation, FileCommand>(
        make_object<CloudOperation>(allocator_, cloud_delete_operation), name, false);
}

AsyncOperation* SteamCloud::find(u32 id) const {
    return operations_.find(id);
}

// Does not stop the command: a write already posted still runs, but its outcome has no record to
// land in. An unknown id changes nothing.
void SteamCloud::close(u32 id) {
    AsyncOperation* operation = operations_.find(id);
    if (!operation)
        return;
    operations_.remove(id);
    delete_object(allocator_, operation);
}

void SteamCloud::update() {
    thread_.update();
}

const char* SteamCloud::error_text(i32 code) {
    static const char* const texts[] = {"",
                                        "save_failed",
                                        "non_existing_file",
                                        "unsupported_version",
                                        "broken_file",
                                        "forget_failed",
                                        "delete_failed"};
    // The code is the index, so the order of texts must match the error codes: 4 gives
    // "broken_file", while -1 or 7 gives "".
    return code >= 0 && code < i32(sizeof texts / sizeof texts[0]) ? texts[code] : "";
}

} // namespace korvalin
