// A linked process's remote storage (steam_hub_wire.h's kind remote_storage): the call byte that
// follows the kind, the fields each call carries, the hub program's side that runs them on the
// process's context, and the process's side that asks for them.
//
//   enabled     -> u8
//   exists      text name -> u8
//   size        text name -> u32
//   forget      text name -> u8
//   remove      text name -> u8
//   write_begin u32 size -> u8 accepted: a write of that many bytes is staged afresh (refused
//               over the file size limit or the hub's staging budget)
//   write_part  blob -> u8 accepted: the next bytes of the staged write; refused (more than was
//               announced, or no write staged), the staged write is given up and its bytes freed
//   write_end   text name -> u8 written: all the staged bytes replace the file in one step
//   read        text name, u32 offset, u32 size -> u32 read, blob: offset 0 reads at most size
//               bytes of the file and keeps them; read is how many it gave, and the blob holds
//               those from offset on, at most remote_storage_part bytes. The kept copy goes once
//               its last part is given, and a read the staging budget has no room for reads 0
//
// Files are larger than a frame, so a write travels in parts and a read comes back in parts of
// one kept copy: a reader never sees parts of two versions of a file. Names travel as texts; one
// with a NUL inside is refused as a name that is not flat.
//
// Threads: the serving function runs on the thread that serves the frames; LinkedRemoteStorage
// on any thread (one transfer at a time, as the hub program keeps one of each per process).
// Failure: the serving function is false when the fields are malformed, and nothing is done;
// LinkedRemoteStorage answers as steam_remote_storage_api.h says, a lost link as a missing file or
// a failed write.
#pragma once

#include "platform/steamworks/steam_hub_wire.h"
#include "platform/steamworks/steam_remote_storage_api.h"

#include <cstdint>
#include <mutex>

namespace korvalin::steamworks {

class SteamHubContext;

enum class RemoteStorageCall : uint8_t {
    enabled = 1,
    exists,
    size,
    forget,
    remove,
    write_begin,
    write_part,
    write_end,
    read,
    end
};

// The most file bytes one frame carries.
constexpr uint32_t remote_storage_part = hub_max_payload;

bool hub_serve_remote_storage_request(SteamHubContext& context, FrameReader& in, FrameWriter& out);

class LinkedRemoteStorage final : public SteamRemoteStorageApi {
public:
    explicit LinkedRemoteStorage(HubCaller& link) : link_(link) {}

    bool file_write(const char* name, const void* bytes, int32_t size) override;
    int32_t file_read(const char* name, void* out, int32_t size) override;
    bool file_exists(const char* name) override;
    int32_t file_size(const char* name) override;
    bool file_forget(const char* name) override;
    bool file_delete(const char* name) override;
    bool is_cloud_enabled_for_app() override;

private:
    uint32_t named_call(RemoteStorageCall call, const char* name, bool number);

    HubCaller& link_;
    std::mutex transfer_lock_;
};

} // namespace korvalin::steamworks
