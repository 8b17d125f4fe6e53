/*
 * Loads and saves named files on a worker thread and reports through operations that the caller
 * looks up by id. auto_load and auto_save register an operation and post a job that knows it only
 * by id. The job's execute does the file and encoding work on the save thread; its complete, run
 * from update(), writes the outcome into the operation if that still exists. The operation map has
 * no lock, so execute must not touch operations, and update, close and the auto calls belong on
 * one thread. The free functions reach the newest SaveSystem through one pointer.
 */
#include "script/save_system.h"

#include "foundation/io/output_archive.h"
#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "script/savedata.h"

#include <cstring>

namespace korvalin {

namespace {

SaveSystem* instance = nullptr;

constexpr char log_system[] = "SaveSystem";

// Checked over the whole length: a NUL inside would otherwise cut the name short.
bool valid_name(const String& name) {
    if (name.length() == 0 || name.length() > max_save_name_length)
        return false;
    for (u32 i = 0; i < name.length(); ++i) {
        char c = name.c_str()[i];
        // The test for 0 is needed because strchr also finds the terminating zero of its string.
        // With no dot, slash or capital allowed, a name can neither leave the save directory nor
        // bring its own extension.
        if (c == 0 || !std::strchr("abcdefghijklmnopqrstuvwxyz0123456789_-", c))
            return false;
    }
    return true;
}

String file_name(Allocator& allocator, const char* name, const char* extension) {
    String path(allocator, name);
    path.append(extension);
    return path;
}

// Moves an operation's progress to 0.5 once the save thread has read or encoded its data.
template <class Operation> class ProgressCommand final : public Command {
public:
    ProgressCommand(SaveSystem& system, u32 id) : system_(system), id_(id) {}
    void execute() override {}
    bool complete() override {
        // The lookup happens here, not in execute, because the map belongs to the updating thread.
        // An operation closed in the meantime gives null and the step is dropped. The cast holds
        // because each job type is given ids of its own operation type only.
        if (auto* operation = static_cast<Operation*>(system_.find_operation(id_)))
            operation->progress = 0.5f;
        return true;
    }

private:
    SaveSystem& system_;
    u32 id_;
};

// What both jobs share: the thread they report through, the operation and the file.
class SaveJob : public Command {
protected:
    SaveJob(Allocator& allocator, CommandThread& thread, SaveSystem& system, u32 id,
            FileSystem& files, const char* name, u32 length)
        : allocator_(allocator), thread_(thread), system_(system), id_(id), files_(files),
          name_(allocator, name, length) {}

    template <class Operation> void post_progress() {
        // Progress is only a hint, so a command that cannot be allocated is skipped and the job
        // carries on.
        if (auto* command = make_object<ProgressCommand<Operation>>(allocator_, system_, id_))
            thread_.post_result(command);
    }

    template <class Operation> Operation* finish() {
        // Shared last step of both jobs. It returns null when the caller closed the operation
        // before the job completed, or when the id is 0, which the map never hands out; the error
        // is then reported to no one.
        auto* operation = static_cast<Operation*>(system_.find_operation(id_));
        if (operation) {
            operation->done = true;
            operation->progress = 1.0f;
            operation->error = error_;
        }
        return operation;
    }

    Allocator& allocator_;
    CommandThread& thread_;
    SaveSystem& system_;
    u32 id_;
    FileSystem& files_;
    String name_;
    const char* error_ = nullptr;
};

class SaveLoadJob final : public SaveJob {
public:
    SaveLoadJob(Allocator& allocator, CommandThread& thread, SaveSystem& system, u32 id,
                FileSystem& files, const char* name, u32 length)
        : SaveJob(allocator, thread, system, id, files, name, length) {}
    // A job that never completed (a cleared queue) still frees what it read.
    ~SaveLoadJob() override { allocator_.deallocate(data_); }

    void execute() override {
        const char* name = name_.c_str();
        log_info(log_system, "Loading %s", name);
        if (!valid_name(name_)) {
            log_info(log_system, "Invalid filename %s", name);
            error_ = savedata_error::invalid_filename;
            return;
        }
        String path = file_name(allocator_, name, ".sav");
        if (!files_.exists(path.c_str())) {
            log_info(log_system, "Missing filename %s", name);
            error_ = savedata_error::missing;
            return;
        }
        FileResult<SharedHandle<InputStream>> file =
            files_.open_input(path.c_str(), allocator_, false);
        // A file that did not open counts as size 0 and so falls under the header minimum. The
        // upper bound keeps the later conversion to u32 from cutting the size short.
        u64 size = file.value ? file.value->size : 0;
        if (size < savedata_header_size || size > 0xFFFFFFFFull) {
            broken(name);
            return;
        }
        void* bytes = allocator_.allocate(size, 16).pointer;
        InputArchive archive(file.value, 0, size);
        if (!bytes || !archive.read(bytes, size)) {
            allocator_.deallocate(bytes);
            broken(name);
            return;
        }
        // Posted between reading and decoding, so 0.5 means the file is in memory but not yet
        // decoded.
        post_progress<SaveLoadOperation>();
        // decoded_size goes in as the size of the encoded bytes and comes back as the size of the
        // decoded data, which is why it is a separate variable.
        u32 decoded_size = u32(size);
        bool decoded = savedata_decode(allocator_, bytes, data_, decoded_size, 0);
        allocator_.deallocate(bytes);
        if (!decoded) {
            broken(name);
            return;
        }
        size_ = decoded_size;
        log_info(log_system, "Load done");
    }

    bool complete() override {
        if (SaveLoadOperation* operation = finish<SaveLoadOperation>()) {
            // The buffer changes owner here. Clearing data_ keeps the destructor from freeing what
            // the operation now holds; without an operation data_ stays set and the destructor
            // frees it.
            operation->data = data_;
            operation->size = size_;
            data_ = nullptr;
        }
        return true;
    }

private:
    void broken(const char* name) {
        log_info(log_system, "Broken savedata %s", name);
        error_ = savedata_error::broken;
    }

    void* data_ = nullptr;
    u32 size_ = 0;
};

class SaveWriteJob final : public SaveJob {
public:
    SaveWriteJob(Allocator& allocator, CommandThread& thread, SaveSystem& system, u32 id,
                 FileSystem& files, const char* name, u32 length, void* data, u32 size)
        : SaveJob(allocator, thread, system, id, files, name, length), data_(data), size_(size) {}
    // The data given to auto_save goes with the job, whatever became of it.
    ~SaveWriteJob() override { allocator_.deallocate(data_); }

    void execute() override {
        const char* name = name_.c_str();
        log_info(log_system, "Saving %s", name);
        if (!valid_name(name_)) {
            error_ = savedata_error::invalid_filename;
            return;
        }
        void* blob = nullptr;
        // blob_size starts as the size of the plain data and holds the size of the encoded blob
        // after the call.
        u32 blob_size = size_;
        if (!savedata_encode(allocator_, data_, blob, blob_size, 0)) {
            log_info(log_system, "Failed to encode %s", name);
            error_ = savedata_error::io_error;
            return;
        }
        post_progress<SaveWriteOperation>();
        String sav = file_name(allocator_, name, ".sav");
        String fresh = file_name(allocator_, name, ".new");
        String old = file_name(allocator_, name, ".old");

        // The new save is written in full under .new first, so a failed write leaves the current
        // .sav untouched. For the name "slot1", slot1.new is written, slot1.old is linked to the
        // present slot1.sav, and slot1.new then replaces slot1.sav. A first save has no .sav and
        // skips the middle step.
        bool written = write_file(fresh.c_str(), blob, blob_size);
        allocator_.deallocate(blob);
        if (!written) {
            log_info(log_system, "Failed to write new save file");
            files_.delete_file(fresh.c_str());
            error_ = savedata_error::io_error;
            return;
        }
        // The current save keeps a second name before the new one takes its place, so neither
        // step leaves the directory without a complete .sav.
        if (files_.exists(sav.c_str())) {
            // The backup of the save before last goes now, to free the name for the link. Until
            // replace runs, .sav and .old both name the current save.
            files_.delete_file(old.c_str());
            if (!files_.link(sav.c_str(), old.c_str())) {
                log_info(log_system, "Failed to rename old save file");
                error_ = savedata_error::io_error;
                return;
            }
        }
        // If this or the link fails, the .new file stays behind; the next save of the same name
        // deletes it in write_file.
        if (!files_.replace(fresh.c_str(), sav.c_str())) {
            log_info(log_system, "Failed to rename new save file");
            error_ = savedata_error::io_error;
            return;
        }
        log_info(log_system, "Save done");
    }

    bool complete() override {
        // The data is freed whether or not the operation still exists, and the pointer is cleared
        // so that the destructor does not free it again.
        allocator_.deallocate(data_);
        data_ = nullptr;
        finish<SaveWriteOperation>();
        return true;
    }

private:
    // True only when every byte reached the file and the file was closed. A leftover of a save
    // that was cut short goes first; the file is then made new, never opened through a link.
    bool write_file(const char* path, const void* bytes, u32 size) {
        files_.delete_file(path);
        FileResult<SharedHandle<OutputStream>> file = files_.create_output(path, allocator_);
        if (!file.value)
            return false;
        OutputArchive archive(file.value);
        // Both the local handle and the archive's are let go before returning, because the caller
        // gives the file its final name right after. The result comes from flush(), not from
        // write().
        file.value.release();
        archive.write(bytes, size);
        bool flushed = archive.flush();
        archive.stream.release();
        return flushed;
    }

    void* data_;
    u32 size_;
};

} // namespace

SaveSystem::SaveSystem(ThreadRegistry& registry, const char* save_dir)
    : SaveSystem(registry, save_dir, nullptr, default_allocator()) {}

SaveSystem::SaveSystem(ThreadRegistry& registry, FileSystem& files, Allocator& backing)
    : SaveSystem(registry, "", &files, backing) {}

// Both public constructors end up here. Without a given file system, files_ points at the object's
// own disk_, made for save_dir; jobs then use bare file names such as "slot1.sav".
SaveSystem::SaveSystem(ThreadRegistry& registry, const char* save_dir, FileSystem* files,
                       Allocator& backing)
    : allocator_("save", backing), thread_(allocator_, registry, queue_size, "save_system"),
      operations_(allocator_), disk_(save_dir), files_(files ? files : &disk_) {
    instance = this;
}

SaveSystem::~SaveSystem() {
    // The order matters: the thread stops first so no job is still running, update then completes
    // what is finished while its operations can still be found, and close_all destroys the rest,
    // which the map does not own.
    thread_.stop();
    thread_.update();
    close_all();
    // A SaveSystem made later may have taken the pointer over; it must not be cleared then.
    if (instance == this)
        instance = nullptr;
}

u32 SaveSystem::new_load_operation() {
    auto* operation = make_object<SaveLoadOperation>(allocator_, allocator_);
    u32 id = operation ? operations_.add(operation) : 0;
    // The map did not take the operation, so it is still owned here and has to be destroyed. The
    // caller sees id 0 both for this and for a failed allocation.
    if (operation && id == 0)
        delete_object(allocator_, operation);
    return id;
}

u32 SaveSystem::new_save_operation() {
    auto* operation = make_object<SaveWriteOperation>(allocator_);
    u32 id = operation ? operations_.add(operation) : 0;
    if (operation && id == 0)
        delete_object(allocator_, operation);
    return id;
}

u32 SaveSystem::auto_load(const char* name, u32 length) {
    u32 id = new_load_operation();
    auto* job =
        make_object<SaveLoadJob>(allocator_, allocator_, thread_, *this, id, *files_, name, length);
    if (job && !thread_.post(job))
        delete_object(allocator_, job);
    return id;
}

// Takes over data whatever happens, so it must come from this system's allocator and the caller
// must not free it. Id 0 does not stop the save: the file is still written, but there is no
// operation to follow.
u32 SaveSystem::auto_save(const char* name, u32 length, void* data, u32 size) {
    u32 id = new_save_operation();
    auto* job = make_object<SaveWriteJob>(allocator_, allocator_, thread_, *this, id, *files_, name,
                                          length, data, size);
    // Without a job the data has no other owner and is freed directly. A job that could not be
    // posted frees it in its destructor, so freeing it here as well would be a double free.
    if (!job)
        allocator_.deallocate(data);
    else if (!thread_.post(job))
        delete_object(allocator_, job);
    return id;
}

AsyncOperation* SaveSystem::find_operation(u32 id) {
    return operations_.find(id);
}

void SaveSystem::close(u32 id) {
    AsyncOperation* operation = operations_.find(id);
    if (!operation)
        return;
    // Closing does not cancel the job: a save still reaches the disk and a load still runs, but
    // its complete finds no operation under the id and drops the result.
    operations_.remove(id);
    delete_object(allocator_, operation);
}

void SaveSystem::close_all() {
    // Each close removes the entry it was asked for, so first_id moves on to the next id until the
    // map is empty.
    while (!operations_.empty())
        close(operations_.first_id());
}

void SaveSystem::update() {
    thread_.update();
}

SaveSystem* save_system() {
    return instance;
}

void save_system_init(ThreadRegistry& registry, BinaryConfigValue settings,
                      SavePathExpander expand) {
    BinaryConfigValue win32 = settings.get("win32");
    const char* save_dir = win32.kind() == BinaryConfigKind::object
                               ? win32.get("save_dir").to_string(nullptr)
                               : nullptr;
    // Leaving here creates no system: save_system() gives null unless one was made elsewhere, and
    // the update and destroy functions do nothing.
    if (!save_dir) {
        log_info(log_system, "Missing save_dir in settings.ini, disabling save system.");
        return;
    }
    ScopedTempAllocator temp(thread_temp_pool());
    String path(temp, save_dir);
    // Expansion comes before creation, so the directories are made for the final path and not for
    // the text in the settings.
    if (expand)
        expand(path);
    save_system_create(registry, path.c_str());
}

void save_system_create(ThreadRegistry& registry, const char* save_dir) {
    log_info(log_system, "Save dir: %s", save_dir);
    DiskFileSystem("").create_directories(save_dir);
    // The result is not kept because the constructor stores itself in instance. If the allocation
    // fails, instance is left as it was.
    make_object<SaveSystem>(static_allocator(), registry, save_dir);
}

void save_system_update() {
    if (instance)
        instance->update();
}

void save_system_destroy() {
    // The allocator has to match the one in save_system_create, so this is for a system made
    // there. The destructor clears instance, which makes a second call do nothing.
    if (instance)
        delete_object(static_allocator(), instance);
}

} // namespace korvalin
