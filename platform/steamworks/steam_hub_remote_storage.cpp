#include "platform/steamworks/steam_hub_remote_storage.h"

#include "platform/os/file.h"
#include "platform/steamworks/steam_hub_context.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace korvalin::steamworks {

namespace {

// Makes every missing folder of the path; true when the whole path is a folder afterwards.
bool make_folders(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        os::create_directory(path.substr(0, at).c_str());
    os::create_directory(path.c_str());
    os::PathInfo info;
    return os::path_info(path.c_str(), info) && info.is_directory;
}

bool write_whole(const std::string& path, const void* bytes, int32_t size) {
    os::delete_file(path.c_str());
    os::FileHandle file = os::create_file_for_writing(path.c_str());
    if (file == os::invalid_file_handle)
        return false;
    os::FileTransfer wrote = os::write_file(file, bytes, uint64_t(size));
    bool closed = os::close_file(file);
    return !wrote.failed && wrote.bytes == uint64_t(size) && closed;
}

} // namespace

bool remote_storage_name_is_flat(const char* name) {
    if (!name)
        return false;
    size_t length = std::strlen(name);
    return length >= 1 && length <= remote_storage_max_name && std::strcmp(name, ".") != 0 &&
           !std::strchr(name, '/') && !std::strchr(name, '\\') && !std::strstr(name, "..");
}

std::string HubRemoteStorage::folder() {
    std::string user = context_.user_data_folder();
    if (user.empty()) {
        if (!os::user_data_directory(user))
            return "";
        user += "/korvalin/steam_hub/" + std::to_string(uint32_t(context_.user_id));
    }
    return user + "/cloud/" + std::to_string(context_.app);
}

std::string HubRemoteStorage::path_of(const char* name) {
    if (!remote_storage_name_is_flat(name))
        return "";
    std::string base = folder();
    return base.empty() ? "" : base + "/" + name;
}

bool HubRemoteStorage::file_write(const char* name, const void* bytes, int32_t size) {
    std::string path = path_of(name);
    if (path.empty() || size < 0 || size > remote_storage_max_file_size || (!bytes && size != 0))
        return false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (faults_.failed_writes > 0) {
            --faults_.failed_writes;
            return false;
        }
        forgotten_.erase(name);
    }
    std::string base = folder();
    std::string partial = base + ".partial";
    if (!make_folders(base) || !make_folders(partial))
        return false;
    std::string fresh = partial + "/" + name;
    if (!write_whole(fresh, bytes, size)) {
        os::delete_file(fresh.c_str());
        return false;
    }
    return os::rename_replacing(fresh.c_str(), path.c_str());
}

int32_t HubRemoteStorage::file_read(const char* name, void* out, int32_t size) {
    std::string path = path_of(name);
    if (path.empty() || size <= 0 || !out)
        return 0;
    os::FileHandle file = os::open_file_for_reading(path.c_str());
    if (file == os::invalid_file_handle)
        return 0;
    os::FileTransfer read = os::read_file_at(file, 0, out, uint64_t(size));
    os::close_file(file);
    if (read.failed)
        return 0;
    int32_t got = int32_t(read.bytes);
    std::lock_guard<std::mutex> guard(lock_);
    if (faults_.short_reads > 0 && got > 0) {
        --faults_.short_reads;
        --got;
    }
    return got;
}

std::vector<uint8_t> HubRemoteStorage::read_whole(const char* name, int32_t most) {
    std::string path = path_of(name);
    os::PathInfo info;
    if (path.empty() || most <= 0 || !os::path_info(path.c_str(), info) || info.is_directory)
        return {};
    std::vector<uint8_t> bytes(size_t(std::min(info.size, uint64_t(most))));
    bytes.resize(size_t(std::max(file_read(name, bytes.data(), int32_t(bytes.size())), 0)));
    return bytes;
}

bool HubRemoteStorage::file_exists(const char* name) {
    std::string path = path_of(name);
    os::PathInfo info;
    return !path.empty() && os::path_info(path.c_str(), info) && !info.is_directory;
}

int32_t HubRemoteStorage::file_size(const char* name) {
    std::string path = path_of(name);
    os::PathInfo info;
    if (path.empty() || !os::path_info(path.c_str(), info) || info.is_directory)
        return 0;
    std::lock_guard<std::mutex> guard(lock_);
    if (faults_.empty_sizes > 0) {
        --faults_.empty_sizes;
        return 0;
    }
    // Larger than any write makes: something else put it there.
    return info.size > uint64_t(remote_storage_max_file_size) ? 0 : int32_t(info.size);
}

bool HubRemoteStorage::file_forget(const char* name) {
    if (!file_exists(name))
        return false;
    std::lock_guard<std::mutex> guard(lock_);
    forgotten_.insert(name);
    return true;
}

bool HubRemoteStorage::file_delete(const char* name) {
    std::string path = path_of(name);
    if (path.empty() || !os::delete_file(path.c_str()))
        return false;
    std::lock_guard<std::mutex> guard(lock_);
    forgotten_.erase(name);
    return true;
}

bool HubRemoteStorage::is_cloud_enabled_for_app() {
    std::lock_guard<std::mutex> guard(lock_);
    return cloud_enabled_;
}

void HubRemoteStorage::set_cloud_enabled(bool enabled) {
    std::lock_guard<std::mutex> guard(lock_);
    cloud_enabled_ = enabled;
}

void HubRemoteStorage::set_faults(const RemoteStorageFaults& faults) {
    std::lock_guard<std::mutex> guard(lock_);
    faults_ = faults;
}

bool HubRemoteStorage::forgotten(const char* name) {
    std::lock_guard<std::mutex> guard(lock_);
    return forgotten_.count(name) != 0;
}

namespace {

// Every hub server of the process shares the budget; transfers run on their servers' threads.
// A count that publishes nothing else: relaxed order is enough.
std::atomic<size_t> staged_bytes{0};

} // namespace

bool hub_reserve_staged_bytes(size_t bytes) {
    size_t held = staged_bytes.load(std::memory_order_relaxed);
    do {
        if (bytes > hub_max_staged_bytes - held)
            return false;
    } while (!staged_bytes.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

void hub_release_staged_bytes(size_t bytes) {
    staged_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

size_t hub_staged_bytes() {
    return staged_bytes.load(std::memory_order_relaxed);
}

void HubRemoteStorage::Transfer::drop_write() {
    hub_release_staged_bytes(write_reserved);
    write_reserved = 0;
    write_open = false;
    write_size = 0;
    std::vector<uint8_t>().swap(write);
}

void HubRemoteStorage::Transfer::drop_read() {
    hub_release_staged_bytes(read_reserved);
    read_reserved = 0;
    read_name.clear();
    std::vector<uint8_t>().swap(read);
}

HubRemoteStorage::~HubRemoteStorage() {
    transfer.drop_write();
    transfer.drop_read();
}

void hub_set_cloud_enabled(SteamHubContext* context, bool enabled) {
    context->remote_storage.set_cloud_enabled(enabled);
}

void hub_set_remote_storage_faults(SteamHubContext* context, const RemoteStorageFaults& faults) {
    context->remote_storage.set_faults(faults);
}

bool hub_remote_file_forgotten(SteamHubContext* context, const char* name) {
    return context->remote_storage.forgotten(name);
}

std::string hub_remote_storage_folder(SteamHubContext* context) {
    return context->remote_storage.folder();
}

} // namespace korvalin::steamworks
