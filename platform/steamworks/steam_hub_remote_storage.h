// The hub's remote storage for one context (internal to the platform layer), and the hooks tests
// use to shape it.
//
// Files live in <user data folder>/cloud/<app id>/<name>: the user's data folder is the one the hub
// knows for the user (SteamHubUser.data_folder), else <the per-user data directory of
// platform/os>/korvalin/steam_hub/<account id>. A write goes to <app id>.partial first and replaces
// the file in one step, so a reader sees the old bytes or the new ones.
//
// Ownership: a member of its context. Threads: any thread; its own lock guards the faults and the
// cloud switch, and is never held while the hub's lock is waited for by another path. Failure:
// as steam_remote_storage_api.h.
#pragma once

#include "platform/steamworks/steam_remote_storage_api.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace korvalin::steamworks {

class SteamHubContext;

// Faults the next calls meet: size queries that answer 0 (a file still empty), reads that stop one
// byte short, writes that fail.
struct RemoteStorageFaults {
    int empty_sizes = 0;
    int short_reads = 0;
    int failed_writes = 0;
};

class HubRemoteStorage final : public SteamRemoteStorageApi {
public:
    explicit HubRemoteStorage(SteamHubContext& context) : context_(context) {}

    bool file_write(const char* name, const void* bytes, int32_t size) override;
    int32_t file_read(const char* name, void* out, int32_t size) override;
    bool file_exists(const char* name) override;
    int32_t file_size(const char* name) override;
    bool file_forget(const char* name) override;
    bool file_delete(const char* name) override;
    bool is_cloud_enabled_for_app() override;

    void set_cloud_enabled(bool enabled);
    void set_faults(const RemoteStorageFaults& faults);
    bool forgotten(const char* name);
    // The folder of the app's files; "" when the user has none.
    std::string folder();

    // The file's first `most` bytes (all of it when it is shorter), as file_read gives them.
    std::vector<uint8_t> read_whole(const char* name, int32_t most);

    // What the hub program keeps between the parts of a linked process's transfer
    // (steam_hub_remote_storage_wire.h): the write being staged and the bytes of the read being
    // served, each counted against the hub's staging budget (hub_max_staged_bytes) from the
    // moment it is announced until it ends, is given up or its context goes. The serving
    // thread's only.
    struct Transfer {
        // Between an accepted write_begin and its write_end or its abandonment.
        bool write_open = false;
        uint32_t write_size = 0;
        std::vector<uint8_t> write;
        std::string read_name;
        std::vector<uint8_t> read;
        // What this transfer holds of the budget.
        size_t write_reserved = 0;
        size_t read_reserved = 0;

        // Gives up the staged write or the kept read, its bytes and its share of the budget.
        void drop_write();
        void drop_read();
    };
    Transfer transfer;

    ~HubRemoteStorage();

private:
    std::string path_of(const char* name);

    SteamHubContext& context_;
    std::mutex lock_;
    bool cloud_enabled_ = true;
    RemoteStorageFaults faults_;
    std::set<std::string> forgotten_;
};

// The bytes of files being written or read through the hub program that all its processes may
// hold at once: a file may be 100 MB and a process stages it whole, so the number of processes
// alone bounds nothing useful (thousands staging 1 MB each took gigabytes). A write or read that
// would go beyond fails as a failed write or a missing file does; it may be tried again.
constexpr size_t hub_max_staged_bytes = size_t(256) << 20;
// Takes bytes of the budget; false, and nothing taken, when they do not fit.
bool hub_reserve_staged_bytes(size_t bytes);
void hub_release_staged_bytes(size_t bytes);
// What all transfers hold now.
size_t hub_staged_bytes();

// Cloud storage on or off for the context's app (on by default).
void hub_set_cloud_enabled(SteamHubContext* context, bool enabled);
void hub_set_remote_storage_faults(SteamHubContext* context, const RemoteStorageFaults& faults);
// Whether the file was forgotten since it was last written.
bool hub_remote_file_forgotten(SteamHubContext* context, const char* name);
// The folder the context's files are kept in.
std::string hub_remote_storage_folder(SteamHubContext* context);

} // namespace korvalin::steamworks
