// The user's remote storage: files of the running app kept per user by the platform services,
// read and written whole by flat name. The hub keeps them in a folder of the user's own
// (steam_hub_remote_storage.h says where).
//
// Threads: any thread; the cloud's command thread takes the interface on the main thread and
// calls it from its own. Failure: every call reports by its result; a name that is not flat
// (remote_storage_name_is_flat) is refused as a file that is not there. In a process linked to the
// hub program the files are the hub program's, in the same folder of the user's
// (steam_hub_remote_storage_wire.h).
#pragma once

#include <cstdint>

namespace korvalin::steamworks {

// The longest name in bytes, and the largest file.
constexpr uint32_t remote_storage_max_name = 255;
constexpr int32_t remote_storage_max_file_size = 100 << 20;

// A name that stays in the user's folder: 1 to remote_storage_max_name bytes, no '/', no '\', no
// "..", not ".".
bool remote_storage_name_is_flat(const char* name);

class SteamRemoteStorageApi {
public:
    // False when the name is refused, size is negative or too large, or the bytes could not all
    // be stored; a failed write leaves the file as it was.
    virtual bool file_write(const char* name, const void* bytes, int32_t size) = 0;
    // Copies at most size bytes of the file to out; the number copied, 0 when there is none.
    virtual int32_t file_read(const char* name, void* out, int32_t size) = 0;
    virtual bool file_exists(const char* name) = 0;
    // 0 for a file that is not there.
    virtual int32_t file_size(const char* name) = 0;
    // The file stays here but is no longer kept for the user elsewhere; false when it is not
    // there.
    virtual bool file_forget(const char* name) = 0;
    virtual bool file_delete(const char* name) = 0;
    virtual bool is_cloud_enabled_for_app() = 0;

protected:
    ~SteamRemoteStorageApi() = default;
};

SteamRemoteStorageApi* steam_remote_storage();

} // namespace korvalin::steamworks
