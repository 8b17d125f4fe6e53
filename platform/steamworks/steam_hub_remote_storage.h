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
    // (steam_hub_remote_storage_wire.h): the write being staged and the bytes of the last read.
    // The serving thread's only.
    struct Transfer {
        uint32_t write_size = 0;
        std::vector<uint8_t> write;
        std::string read_name;
        std::vector<uint8_t> read;
    };
    Transfer transfer;

private:
    std::string path_of(const char* name);

    SteamHubContext& context_;
    std::mutex lock_;
    bool cloud_enabled_ = true;
    RemoteStorageFaults faults_;
    std::set<std::string> forgotten_;
};

// Cloud storage on or off for the context's app (on by default).
void hub_set_cloud_enabled(SteamHubContext* context, bool enabled);
void hub_set_remote_storage_faults(SteamHubContext* context, const RemoteStorageFaults& faults);
// Whether the file was forgotten since it was last written.
bool hub_remote_file_forgotten(SteamHubContext* context, const char* name);
// The folder the context's files are kept in.
std::string hub_remote_storage_folder(SteamHubContext* context);

} // namespace korvalin::steamworks
