// The save system: named save files in the settings' save directory, loaded and written on the
// "save_system" command thread and completed once a frame on the main thread. Each request is an
// operation with an id that the owner polls (find_operation) until it is done, then closes.
//
// One process-wide instance, made by save_system_init during the application's start-up (after
// the network, before the script boot) and destroyed by save_system_destroy at shutdown; the
// instance stores itself in the pointer save_system() gives. Without a "save_dir" in the
// settings' "win32" block there is no save system, and save_system_update does nothing.
//
// Threads: the main thread makes, polls and closes operations and runs update; the save thread
// runs one job at a time in posting order (so a load posted after a save of the same name reads
// the new file), touching only its job, the file system and the "save" allocator, and reports
// progress through posted commands. Posting blocks while 32 commands wait.
//
// Files: <name>.sav holds a save-data blob (savedata.h). A save writes <name>.new, checking every
// write and bringing it to the disk, then makes <name>.old a second name of the current .sav and
// moves .new over .sav in one step, so there is never a moment without a complete .sav and the
// previous save stays as .old. The .new file is always made afresh (a leftover is removed first)
// and never through a link, so nothing planted in the folder redirects a save. Names are 1 to
// max_save_name_length bytes of "abcdefghijklmnopqrstuvwxyz0123456789_-" only; any other name
// (an embedded NUL included) fails as an invalid file name.
//
// Failure: every failure is an operation's error code (below); none stops the program. A failed
// load keeps no data; a failed save leaves the previous save as <name>.sav.
#pragma once

#include <cstring>

#include "foundation/config/binary_config.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/text/string.h"
#include "foundation/threads/command_thread.h"
#include "resource/disk_file_system.h"
#include "script/operation_map.h"

namespace korvalin {

class ThreadRegistry;

// The longest save name, in bytes.
inline constexpr u32 max_save_name_length = 128;

namespace savedata_error {
inline constexpr char invalid_filename[] = "KORVALIN_SAVEDATA_INVALID_FILENAME";
inline constexpr char missing[] = "KORVALIN_SAVEDATA_ERROR_MISSING";
inline constexpr char broken[] = "KORVALIN_SAVEDATA_BROKEN";
inline constexpr char io_error[] = "KORVALIN_SAVEDATA_IO_ERROR";
} // namespace savedata_error

enum SaveOperationKind : u32 { save_write_operation = 0, save_load_operation = 1 };

// Pending: done false, progress 0, no error. After the file is read (load) or the data encoded
// (save), progress 0.5; when the job has finished, done with progress 1 and an error or, for a
// load, the decoded record.
class SaveWriteOperation final : public AsyncOperation {
public:
    SaveWriteOperation() : AsyncOperation(save_write_operation) {}

    bool done = false;
    const char* error = nullptr;
    f32 progress = 0.0f;
};

class SaveLoadOperation final : public AsyncOperation {
public:
    explicit SaveLoadOperation(Allocator& allocator)
        : AsyncOperation(save_load_operation), allocator_(allocator) {}
    ~SaveLoadOperation() override { allocator_.deallocate(data); }

    bool done = false;
    const char* error = nullptr;
    f32 progress = 0.0f;
    void* data = nullptr; // the decoded bytes, owned; 16-aligned
    u32 size = 0;

private:
    Allocator& allocator_;
};

class SaveSystem {
public:
    static constexpr u32 queue_size = 32;

    // Files in the directory save_dir.
    SaveSystem(ThreadRegistry& registry, const char* save_dir);
    // Files through files and memory from backing (a test's), which must outlive the save system.
    SaveSystem(ThreadRegistry& registry, FileSystem& files, Allocator& backing);
    // Lets the queued jobs finish and completes them, then closes every operation.
    virtual ~SaveSystem();
    SaveSystem(const SaveSystem&) = delete;
    SaveSystem& operator=(const SaveSystem&) = delete;

    // Starts a load of <name>.sav (the length bytes at name); the id at once.
    u32 auto_load(const char* name, u32 length);
    u32 auto_load(const char* name) { return auto_load(name, u32(std::strlen(name))); }
    // Starts a write of <name>.sav with the size bytes at data, which it takes: data must come
    // from allocator() and is freed when the job ends, whatever the outcome.
    u32 auto_save(const char* name, u32 length, void* data, u32 size);
    u32 auto_save(const char* name, void* data, u32 size) {
        return auto_save(name, u32(std::strlen(name)), data, size);
    }
    u32 new_load_operation();
    u32 new_save_operation();
    // The live operation of id, or null.
    virtual AsyncOperation* find_operation(u32 id);
    // Destroys the operation (a load's data with it); an unknown id does nothing. A job still
    // queued or running for it finishes and then only frees what it holds.
    void close(u32 id);
    void close_all();
    // Completes what the save thread finished: progress and results reach their operations.
    void update();

    // "save": the memory of jobs, operations and data.
    Allocator& allocator() { return allocator_; }

private:
    SaveSystem(ThreadRegistry& registry, const char* save_dir, FileSystem* files,
               Allocator& backing);

    ProxyAllocator allocator_;
    CommandThread thread_;
    OperationMap operations_;
    DiskFileSystem disk_;
    FileSystem* files_;
};

// The instance, or null when there is none.
SaveSystem* save_system();

// Turns the path variables a setting may hold ("%APPDATA%"...) into their values.
using SavePathExpander = void (*)(String& path);

// Makes the save system when the settings' win32 block names a string save_dir, expanded with
// expand (null: taken as written); otherwise logs that there is none.
void save_system_init(ThreadRegistry& registry, BinaryConfigValue settings,
                      SavePathExpander expand);
// Creates the directory and its parents, then the instance, from the static allocator.
void save_system_create(ThreadRegistry& registry, const char* save_dir);
void save_system_update();
void save_system_destroy();

} // namespace korvalin
