#include "platform/steamworks/steam_hub_remote_storage_wire.h"

#include "platform/steamworks/steam_hub_context.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace korvalin::steamworks {

namespace {

FrameWriter request(RemoteStorageCall call) {
    FrameWriter frame(0, uint8_t(HubRequest::remote_storage));
    frame.u8(uint8_t(call));
    return frame;
}

// A name with a NUL inside would be cut short to another file's: it is no name at all.
const char* name_of(const std::string& text) {
    return text.find('\0') == std::string::npos ? text.c_str() : nullptr;
}

} // namespace

bool hub_serve_remote_storage_request(SteamHubContext& context, FrameReader& in, FrameWriter& out) {
    HubRemoteStorage& storage = context.remote_storage;
    HubRemoteStorage::Transfer& transfer = storage.transfer;
    RemoteStorageCall call = RemoteStorageCall(in.u8());
    switch (call) {
    case RemoteStorageCall::enabled:
        if (in.failed())
            return false;
        out.u8(storage.is_cloud_enabled_for_app());
        return true;
    case RemoteStorageCall::exists:
    case RemoteStorageCall::size:
    case RemoteStorageCall::forget:
    case RemoteStorageCall::remove: {
        std::string text = in.text();
        if (in.failed())
            return false;
        const char* name = name_of(text);
        if (call == RemoteStorageCall::exists)
            out.u8(storage.file_exists(name));
        else if (call == RemoteStorageCall::size)
            out.u32(uint32_t(storage.file_size(name)));
        else if (call == RemoteStorageCall::forget)
            out.u8(storage.file_forget(name));
        else
            out.u8(storage.file_delete(name));
        return true;
    }
    case RemoteStorageCall::write_begin: {
        uint32_t size = in.u32();
        if (in.failed())
            return false;
        // A new write replaces the one staged before, whatever became of it.
        transfer.drop_write();
        bool accepted =
            size <= uint32_t(remote_storage_max_file_size) && hub_reserve_staged_bytes(size);
        if (accepted) {
            transfer.write_open = true;
            transfer.write_size = size;
            transfer.write_reserved = size;
        }
        out.u8(accepted);
        return true;
    }
    case RemoteStorageCall::write_part: {
        uint32_t size;
        const uint8_t* bytes = in.blob(size);
        if (in.failed())
            return false;
        bool accepted = size <= transfer.write_size - transfer.write.size();
        if (accepted)
            transfer.write.insert(transfer.write.end(), bytes, bytes + size);
        else
            // The process gives the write up on this answer: its bytes go now, not at its next.
            transfer.drop_write();
        out.u8(accepted);
        return true;
    }
    case RemoteStorageCall::write_end: {
        std::string text = in.text();
        if (in.failed())
            return false;
        bool whole = transfer.write_open && transfer.write.size() == transfer.write_size;
        out.u8(whole && storage.file_write(name_of(text), transfer.write.data(),
                                           int32_t(transfer.write.size())));
        transfer.drop_write();
        return true;
    }
    case RemoteStorageCall::read: {
        std::string text = in.text();
        uint32_t offset = in.u32();
        uint32_t size = in.u32();
        if (in.failed())
            return false;
        if (offset == 0) {
            transfer.drop_read();
            // The budget is taken before the file is read into memory: by what the file holds
            // now, at most what the reader asked for. A file that grows meanwhile is read short.
            uint32_t most = std::min(size, uint32_t(remote_storage_max_file_size));
            most = std::min(most, uint32_t(std::max(storage.file_size(name_of(text)), 0)));
            if (hub_reserve_staged_bytes(most)) {
                transfer.read_reserved = most;
                transfer.read_name = text;
                transfer.read = storage.read_whole(name_of(text), int32_t(most));
            }
        } else if (transfer.read_name != text) {
            // Parts come only of the file whose read began last.
            transfer.drop_read();
        }
        uint32_t read = uint32_t(transfer.read.size());
        uint32_t from = std::min(offset, read);
        uint32_t part = std::min(read - from, remote_storage_part);
        out.u32(read);
        out.blob(transfer.read.data() + from, part);
        // The last part is out: a process that missed it gets this reply again (its request
        // is answered once), so the copy is no longer needed.
        if (from + part == read)
            transfer.drop_read();
        return true;
    }
    default:
        return false;
    }
}

uint32_t LinkedRemoteStorage::named_call(RemoteStorageCall call, const char* name, bool number) {
    FrameWriter frame = request(call);
    frame.text(name);
    std::vector<uint8_t> reply;
    FrameReader in = link_.call(frame, reply);
    uint32_t answer = number ? in.u32() : in.u8();
    return in.failed() ? 0 : answer;
}

bool LinkedRemoteStorage::file_write(const char* name, const void* bytes, int32_t size) {
    if (!name || size < 0 || size > remote_storage_max_file_size || (!bytes && size != 0))
        return false;
    std::lock_guard<std::mutex> guard(transfer_lock_);
    std::vector<uint8_t> reply;
    FrameWriter begin = request(RemoteStorageCall::write_begin);
    begin.u32(uint32_t(size));
    if (link_.call(begin, reply).u8() == 0)
        return false;
    const uint8_t* at = static_cast<const uint8_t*>(bytes);
    for (uint32_t sent = 0; sent < uint32_t(size);) {
        uint32_t part = std::min(uint32_t(size) - sent, remote_storage_part);
        FrameWriter frame = request(RemoteStorageCall::write_part);
        frame.blob(at + sent, part);
        if (link_.call(frame, reply).u8() == 0)
            return false;
        sent += part;
    }
    return named_call(RemoteStorageCall::write_end, name, false) != 0;
}

int32_t LinkedRemoteStorage::file_read(const char* name, void* out, int32_t size) {
    if (!name || !out || size <= 0)
        return 0;
    std::lock_guard<std::mutex> guard(transfer_lock_);
    uint8_t* into = static_cast<uint8_t*>(out);
    uint32_t offset = 0, whole = 0;
    do {
        FrameWriter frame = request(RemoteStorageCall::read);
        frame.text(name);
        frame.u32(offset);
        frame.u32(uint32_t(size));
        std::vector<uint8_t> reply;
        FrameReader in = link_.call(frame, reply);
        uint32_t read = in.u32();
        uint32_t part;
        const uint8_t* bytes = in.blob(part);
        // A reply that disagrees with the first (the kept copy went) ends the read with nothing.
        if (in.failed() || read > uint32_t(size) || (offset != 0 && read != whole) ||
            part > read - offset || (part == 0 && offset < read))
            return 0;
        whole = read;
        if (part != 0)
            std::memcpy(into + offset, bytes, part);
        offset += part;
    } while (offset < whole);
    return int32_t(whole);
}

bool LinkedRemoteStorage::file_exists(const char* name) {
    return named_call(RemoteStorageCall::exists, name, false) != 0;
}

int32_t LinkedRemoteStorage::file_size(const char* name) {
    uint32_t size = named_call(RemoteStorageCall::size, name, true);
    return size > uint32_t(remote_storage_max_file_size) ? 0 : int32_t(size);
}

bool LinkedRemoteStorage::file_forget(const char* name) {
    return named_call(RemoteStorageCall::forget, name, false) != 0;
}

bool LinkedRemoteStorage::file_delete(const char* name) {
    return named_call(RemoteStorageCall::remove, name, false) != 0;
}

bool LinkedRemoteStorage::is_cloud_enabled_for_app() {
    FrameWriter frame = request(RemoteStorageCall::enabled);
    std::vector<uint8_t> reply;
    return link_.call(frame, reply).u8() != 0;
}

} // namespace korvalin::steamworks
