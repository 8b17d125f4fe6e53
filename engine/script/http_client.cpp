#include "script/http_client.h"

#include "foundation/containers/array.h"
#include "foundation/log.h"
#include "foundation/threads/command_thread.h"
#include "script/lua_environment.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace korvalin {

namespace {

constexpr u32 transport_failure = 0x80000000u;
constexpr i32 default_max_response_size = 64 << 20;
constexpr u32 request_queue_size = 8;
// A redirect loop would hold the one worker thread for ever.
constexpr long max_redirects = 30;
constexpr char request_table[] = "HttpRequest";

struct CurlErrorName {
    u32 code;
    const char* name;
};

constexpr CurlErrorName error_names[] = {
    {CURLE_COULDNT_RESOLVE_PROXY, "COULDNT_RESOLVE_PROXY"},
    {CURLE_COULDNT_RESOLVE_HOST, "COULDNT_RESOLVE_HOST"},
    {CURLE_COULDNT_CONNECT, "COULDNT_CONNECT"},
    {CURLE_OPERATION_TIMEDOUT, "OPERATION_TIMEDOUT"},
};

const char* error_name(u32 code) {
    for (const CurlErrorName& entry : error_names)
        if (entry.code == code)
            return entry.name;
    return "ERROR_UNKNOWN";
}

struct HttpClient {
    Allocator* allocator = nullptr;
    CURLSH* share = nullptr;
    CommandThread* thread = nullptr;
    u32 users = 0;
    u32 max_response_size = default_max_response_size;
    // The state whose Http.update is completing requests; null outside it.
    lua_State* updating = nullptr;
    // Main thread: the client is ending, completions run no callbacks.
    bool closing = false;
    // Read by transfers in flight, which abort when it is set.
    std::atomic<bool> stopping{false};
};

HttpClient client;
std::atomic<HttpNameResolver> name_resolver{nullptr};

// libcurl's memory comes from the client's allocator. Its free and realloc get no size, so each
// block keeps its own in a 16-byte header (which also keeps malloc's alignment).
constexpr u64 block_header = 16;

void* curl_allocate(size_t size) {
    AllocResult block = client.allocator->allocate(size + block_header, 16);
    if (!block.pointer)
        return nullptr;
    u64 stored = size;
    std::memcpy(block.pointer, &stored, sizeof stored);
    return static_cast<u8*>(block.pointer) + block_header;
}

void curl_release(void* pointer) {
    if (pointer)
        client.allocator->deallocate(static_cast<u8*>(pointer) - block_header);
}

void* curl_reallocate(void* pointer, size_t size) {
    if (!pointer)
        return curl_allocate(size);
    u64 old_size;
    std::memcpy(&old_size, static_cast<u8*>(pointer) - block_header, sizeof old_size);
    if (old_size == size)
        return pointer;
    void* moved = curl_allocate(size);
    if (!moved)
        return nullptr;
    std::memcpy(moved, pointer, old_size < size ? old_size : size);
    curl_release(pointer);
    return moved;
}

char* curl_duplicate(const char* text) {
    size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(curl_allocate(size));
    if (copy)
        std::memcpy(copy, text, size);
    return copy;
}

void* curl_zero_allocate(size_t count, size_t size) {
    if (size && count > SIZE_MAX / size)
        return nullptr;
    void* block = curl_allocate(count * size);
    if (block)
        std::memset(block, 0, count * size);
    return block;
}

char* copy_bytes(Allocator& allocator, const char* bytes, size_t length) {
    char* copy = static_cast<char*>(allocator.allocate(length + 1, 1).pointer);
    if (copy) {
        std::memcpy(copy, bytes, length);
        copy[length] = 0;
    }
    return copy;
}

bool same_header_name(const char* line, const char* name, size_t length) {
    if (std::strlen(line) < length + 1 || line[length] != ':')
        return false;
    for (size_t i = 0; i < length; ++i) {
        char a = line[i], b = name[i];
        if (a >= 'A' && a <= 'Z')
            a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = char(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

class HttpRequest final : public Command {
public:
    HttpRequest(Allocator& allocator, lua_State* L, char* method, char* url)
        : allocator_(allocator), L_(L), method_(method), url_(url), response_(allocator),
          headers_(allocator) {}
    ~HttpRequest() override {
        allocator_.deallocate(method_);
        allocator_.deallocate(url_);
        allocator_.deallocate(body_);
        for (char* line : headers_)
            allocator_.deallocate(line);
    }

    void execute() override;
    bool complete() override;

    Allocator& allocator() { return allocator_; }
    const char* url() const { return url_; }

    // The request's own userdata, held while it is busy.
    i32 self_reference = LUA_NOREF;
    i32 callback_reference = LUA_NOREF;
    bool busy = false;
    // Its userdata was collected while it was queued; the client frees it when it comes back.
    bool orphaned = false;
    bool follow_redirect = true;
    bool verify_host = true;
    u32 max_response_size = default_max_response_size;

    void set_body(char* body, u32 length) {
        allocator_.deallocate(body_);
        body_ = body;
        body_length_ = length;
    }
    bool add_header(char* line) {
        u32 count = headers_.size();
        headers_.push_back(line);
        return headers_.size() > count;
    }
    void remove_header(const char* name, size_t length) {
        for (u32 i = 0; i < headers_.size();) {
            if (same_header_name(headers_[i], name, length)) {
                allocator_.deallocate(headers_[i]);
                headers_.erase(headers_.begin() + i);
            } else {
                ++i;
            }
        }
    }

private:
    CURLcode perform(CURL* easy, curl_slist*& lines, curl_slist*& resolve);
    static size_t write_response(char* data, size_t size, size_t count, void* user);
    static size_t read_body(char* buffer, size_t size, size_t count, void* user);
    static int transfer_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    Allocator& allocator_;
    lua_State* L_; // the environment's main state
    char* method_;
    char* url_;
    u32 result_ = 0; // the HTTP status, or transport_failure | the curl code
    PodArray<char> response_;
    char* body_ = nullptr;
    u32 body_length_ = 0;
    u32 body_sent_ = 0;
    PodArray<char*> headers_; // "name: value" lines in the order they were added
};

size_t HttpRequest::write_response(char* data, size_t size, size_t count, void* user) {
    auto* request = static_cast<HttpRequest*>(user);
    size_t n = size * count;
    u32 held = request->response_.size();
    // Anything but n makes the transfer fail with a write error.
    if (n > request->max_response_size - held || !request->response_.resize(u32(held + n)))
        return 0;
    std::memcpy(request->response_.data() + held, data, n);
    return n;
}

size_t HttpRequest::read_body(char* buffer, size_t size, size_t count, void* user) {
    auto* request = static_cast<HttpRequest*>(user);
    size_t n = request->body_length_ - request->body_sent_;
    if (n > size * count)
        n = size * count;
    std::memcpy(buffer, request->body_ + request->body_sent_, n);
    request->body_sent_ += u32(n);
    return n;
}

int HttpRequest::transfer_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return client.stopping.load(std::memory_order_acquire) ? 1 : 0;
}

// With a resolver set, the URL's host goes to it and the answer is pinned for this transfer.
CURLcode pin_host(const char* url, HttpNameResolver resolver, curl_slist*& resolve) {
    CURLU* parts = curl_url();
    if (!parts)
        return CURLE_OUT_OF_MEMORY;
    char* host = nullptr;
    char* port = nullptr;
    CURLcode code = CURLE_URL_MALFORMAT;
    // An address without a host reaches no machine; libcurl refuses it by its scheme.
    if (curl_url_set(parts, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_NO_HOST) {
        code = CURLE_OK;
    } else if (host &&
               curl_url_get(parts, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        char address[64];
        char entry[512];
        code = CURLE_COULDNT_RESOLVE_HOST;
        if (resolver(host, address, sizeof address) &&
            std::snprintf(entry, sizeof entry, "%s:%s:%s", host, port, address) <
                i32(sizeof entry)) {
            resolve = curl_slist_append(nullptr, entry);
            code = resolve ? CURLE_OK : CURLE_OUT_OF_MEMORY;
        }
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parts);
    return code;
}

CURLcode HttpRequest::perform(CURL* easy, curl_slist*& lines, curl_slist*& resolve) {
    for (char* line : headers_) {
        curl_slist* appended = curl_slist_append(lines, line);
        if (!appended)
            return CURLE_OUT_OF_MEMORY;
        lines = appended;
    }
    if (HttpNameResolver resolver = name_resolver.load(std::memory_order_acquire)) {
        CURLcode code = pin_host(url_, resolver, resolve);
        if (code != CURLE_OK)
            return code;
        curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    }
    curl_easy_setopt(easy, CURLOPT_SHARE, client.share);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "korvalin/1.00");
    curl_easy_setopt(easy, CURLOPT_URL, url_);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verify_host ? 2L : 0L);
    if (lines)
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines);
    // Only these exact names carry the body; any other method is a plain GET.
    if (std::strcmp(method_, "POST") == 0) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body_length_));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body_ ? body_ : "");
    } else if (std::strcmp(method_, "PUT") == 0) {
        body_sent_ = 0;
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(body_length_));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, read_body);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow_redirect ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(max_response_size));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_response);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, transfer_progress);
    return curl_easy_perform(easy);
}

void HttpRequest::execute() {
    response_.clear();
    CURLcode code = CURLE_ABORTED_BY_CALLBACK;
    long status = 0;
    if (!client.stopping.load(std::memory_order_acquire)) {
        CURL* easy = curl_easy_init();
        curl_slist* lines = nullptr;
        curl_slist* resolve = nullptr;
        code = easy ? perform(easy, lines, resolve) : CURLE_OUT_OF_MEMORY;
        if (code == CURLE_OK)
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(easy);
        curl_slist_free_all(lines);
        curl_slist_free_all(resolve);
    }
    result_ = code == CURLE_OK ? u32(status) : transport_failure | u32(code);
}

bool HttpRequest::complete() {
    if (orphaned)
        return true;
    i32 self = self_reference;
    self_reference = LUA_NOREF;
    // Idle before the callback runs, so that the callback may send the request again.
    busy = false;
    if (client.closing) {
        luaL_unref(L_, LUA_REGISTRYINDEX, self);
        return false;
    }
    // Call on the state running Http.update when it is this environment's (a coroutine may be);
    // the main state of another environment is not running and may be called directly.
    LuaEnvironment* environment = LuaEnvironment::from_state(L_);
    lua_State* L = client.updating && LuaEnvironment::from_state(client.updating) == environment
                       ? client.updating
                       : L_;
    i32 top = lua_gettop(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, callback_reference);
    lua_rawgeti(L, LUA_REGISTRYINDEX, self);
    luaL_unref(L, LUA_REGISTRYINDEX, self);
    lua_pushinteger(L, i32(result_));
    i32 arguments = 3;
    if (result_ & transport_failure) {
        lua_pushnil(L);
        lua_pushstring(L, error_name(result_ & ~transport_failure));
        arguments = 4;
    } else {
        lua_pushlstring(L, response_.data(), response_.size());
    }
    environment->pcall(L, false, arguments, 0);
    lua_settop(L, top);
    return false;
}

bool is_request(lua_State* L, i32 index) {
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
        return false;
    lua_pushstring(L, request_table);
    lua_rawget(L, LUA_REGISTRYINDEX);
    bool known = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return known;
}

HttpRequest& request_argument(lua_State* L, const char* function) {
    if (!is_request(L, 1))
        luaL_error(L, "HttpRequest.%s: argument 1 must be an HttpRequest, got %s", function,
                   luaL_typename(L, 1));
    HttpRequest* request = *static_cast<HttpRequest**>(lua_touserdata(L, 1));
    if (!request)
        luaL_error(L, "HttpRequest.%s: the request has been released", function);
    return *request;
}

// Changes and sends need an idle request: while busy its fields are the worker's.
HttpRequest& idle_request(lua_State* L, const char* function) {
    HttpRequest& request = request_argument(L, function);
    if (request.busy)
        luaL_error(L, "HttpRequest.%s: the request is busy", function);
    return request;
}

const char* string_argument(lua_State* L, i32 index, const char* function, size_t& length) {
    if (lua_type(L, index) != LUA_TSTRING)
        luaL_error(L, "%s: argument %d must be a string, got %s", function, index,
                   luaL_typename(L, index));
    return lua_tolstring(L, index, &length);
}

void require_client(lua_State* L, const char* function) {
    if (!client.thread || client.closing)
        luaL_error(L, "%s: the HTTP client has ended", function);
}

int request_gc(lua_State* L) {
    if (!is_request(L, 1))
        return 0;
    auto** slot = static_cast<HttpRequest**>(lua_touserdata(L, 1));
    HttpRequest* request = *slot;
    if (!request)
        return 0;
    *slot = nullptr;
    if (request->busy) {
        request->orphaned = true;
        return 0;
    }
    luaL_unref(L, LUA_REGISTRYINDEX, request->callback_reference);
    delete_object(request->allocator(), request);
    return 0;
}

int request_send(lua_State* L) {
    HttpRequest& request = idle_request(L, "send");
    require_client(L, "HttpRequest.send");
    lua_pushvalue(L, 1);
    request.self_reference = luaL_ref(L, LUA_REGISTRYINDEX);
    request.max_response_size = client.max_response_size;
    request.busy = true;
    if (!client.thread->post(&request)) {
        request.busy = false;
        luaL_unref(L, LUA_REGISTRYINDEX, request.self_reference);
        request.self_reference = LUA_NOREF;
        return luaL_error(L, "HttpRequest.send: the HTTP thread is not running");
    }
    return 0;
}

int request_set_body(lua_State* L) {
    HttpRequest& request = idle_request(L, "set_body");
    size_t length;
    const char* body = string_argument(L, 2, "HttpRequest.set_body", length);
    char* copy = copy_bytes(request.allocator(), body, length);
    if (!copy)
        return luaL_error(L, "HttpRequest.set_body: out of memory");
    request.set_body(copy, u32(length));
    return 0;
}

int request_busy(lua_State* L) {
    lua_pushboolean(L, request_argument(L, "busy").busy);
    return 1;
}

bool splits_header_line(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (text[i] == '\r' || text[i] == '\n' || text[i] == 0)
            return true;
    return false;
}

int request_add_header(lua_State* L) {
    HttpRequest& request = idle_request(L, "add_header");
    size_t name_length, value_length;
    const char* name = string_argument(L, 2, "HttpRequest.add_header", name_length);
    const char* value = string_argument(L, 3, "HttpRequest.add_header", value_length);
    if (name_length == 0 || std::memchr(name, ':', name_length) ||
        splits_header_line(name, name_length) || splits_header_line(value, value_length))
        return luaL_error(L, "HttpRequest.add_header: a header name must be non-empty and "
                             "without ':', and neither name nor value may hold a line break "
                             "or NUL");
    Allocator& allocator = request.allocator();
    char* line = static_cast<char*>(allocator.allocate(name_length + value_length + 3, 1).pointer);
    if (!line)
        return luaL_error(L, "HttpRequest.add_header: out of memory");
    std::memcpy(line, name, name_length);
    std::memcpy(line + name_length, ": ", 2);
    std::memcpy(line + name_length + 2, value, value_length);
    line[name_length + 2 + value_length] = 0;
    if (!request.add_header(line)) {
        allocator.deallocate(line);
        return luaL_error(L, "HttpRequest.add_header: out of memory");
    }
    return 0;
}

int request_remove_header(lua_State* L) {
    HttpRequest& request = idle_request(L, "remove_header");
    size_t length;
    const char* name = string_argument(L, 2, "HttpRequest.remove_header", length);
    request.remove_header(name, length);
    return 0;
}

int request_follow_redirect(lua_State* L) {
    idle_request(L, "follow_redirect").follow_redirect = lua_toboolean(L, 2);
    return 0;
}

int request_verify_host(lua_State* L) {
    idle_request(L, "verify_host").verify_host = lua_toboolean(L, 2);
    return 0;
}

int request_url(lua_State* L) {
    lua_pushstring(L, request_argument(L, "url").url());
    return 1;
}

int http_update(lua_State* L) {
    // A callback that calls Http.update again finds nothing more to do.
    if (!client.thread || client.updating)
        return 0;
    client.updating = L;
    client.thread->update();
    client.updating = nullptr;
    return 0;
}

int http_uri_escape(lua_State* L) {
    size_t length;
    const char* text = string_argument(L, 1, "Http.uri_escape", length);
    require_client(L, "Http.uri_escape");
    char* escaped = curl_easy_escape(nullptr, text, int(length));
    if (!escaped)
        return luaL_error(L, "Http.uri_escape: out of memory");
    lua_pushstring(L, escaped);
    curl_free(escaped);
    return 1;
}

int http_uri_unescape(lua_State* L) {
    size_t length;
    const char* text = string_argument(L, 1, "Http.uri_unescape", length);
    require_client(L, "Http.uri_unescape");
    int decoded_length = 0;
    char* decoded = curl_easy_unescape(nullptr, text, int(length), &decoded_length);
    if (!decoded)
        return luaL_error(L, "Http.uri_unescape: out of memory");
    lua_pushlstring(L, decoded, size_t(decoded_length));
    curl_free(decoded);
    return 1;
}

int http_create_request(lua_State* L) {
    size_t method_length, url_length;
    const char* method = string_argument(L, 1, "Http.create_request", method_length);
    const char* url = string_argument(L, 2, "Http.create_request", url_length);
    if (!lua_isfunction(L, 3))
        return luaL_error(L, "Http.create_request: argument 3 must be a function, got %s",
                          luaL_typename(L, 3));
    require_client(L, "Http.create_request");
    // The userdata comes first, so that no Lua error can strand the request's memory.
    auto** slot = static_cast<HttpRequest**>(lua_newuserdata(L, sizeof(HttpRequest*)));
    *slot = nullptr;
    lua_pushstring(L, request_table);
    lua_rawget(L, LUA_REGISTRYINDEX);
    lua_setmetatable(L, -2);
    Allocator& allocator = *client.allocator;
    char* method_copy = copy_bytes(allocator, method, method_length);
    char* url_copy = copy_bytes(allocator, url, url_length);
    HttpRequest* request =
        method_copy && url_copy
            ? make_object<HttpRequest>(allocator, allocator, LuaEnvironment::from_state(L)->state(),
                                       method_copy, url_copy)
            : nullptr;
    if (!request) {
        allocator.deallocate(method_copy);
        allocator.deallocate(url_copy);
        return luaL_error(L, "Http.create_request: out of memory");
    }
    *slot = request;
    lua_pushvalue(L, 3);
    request->callback_reference = luaL_ref(L, LUA_REGISTRYINDEX);
    return 1;
}

bool start_client(ThreadRegistry& registry, BinaryConfigValue settings, Allocator& allocator) {
    client.allocator = &allocator;
    if (curl_global_init_mem(CURL_GLOBAL_ALL, curl_allocate, curl_release, curl_reallocate,
                             curl_duplicate, curl_zero_allocate) != CURLE_OK) {
        log_info("Http", "libcurl could not start: no HTTP client");
        return false;
    }
    client.share = curl_share_init();
    if (client.share) {
        curl_share_setopt(client.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(client.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(client.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
    client.thread = make_object<CommandThread>(allocator, allocator, registry, request_queue_size,
                                               "http_requests");
    if (!client.share || !client.thread || !client.thread->running()) {
        log_info("Http", "the HTTP client could not start");
        delete_object(allocator, client.thread);
        client.thread = nullptr;
        curl_share_cleanup(client.share);
        client.share = nullptr;
        curl_global_cleanup();
        return false;
    }
    i32 bound = settings.get("http_max_response_size").to_int(0);
    client.max_response_size = bound > 0 ? u32(bound) : default_max_response_size;
    client.stopping.store(false, std::memory_order_release);
    return true;
}

} // namespace

void register_http_script_api(LuaEnvironment& environment, ThreadRegistry& registry,
                              BinaryConfigValue settings, Allocator& allocator) {
    if (client.users == 0 && !start_client(registry, settings, allocator))
        return;
    ++client.users;
    struct Entry {
        const char* table;
        const char* name;
        lua_CFunction function;
    };
    static constexpr Entry entries[] = {
        {request_table, "__gc", request_gc},
        {request_table, "send", request_send},
        {request_table, "set_body", request_set_body},
        {request_table, "busy", request_busy},
        {request_table, "add_header", request_add_header},
        {request_table, "remove_header", request_remove_header},
        {request_table, "follow_redirect", request_follow_redirect},
        {request_table, "verify_host", request_verify_host},
        {request_table, "url", request_url},
        {"Http", "update", http_update},
        {"Http", "uri_escape", http_uri_escape},
        {"Http", "uri_unescape", http_uri_unescape},
        {"Http", "create_request", http_create_request},
    };
    for (const Entry& entry : entries)
        environment.register_function_plain(entry.table, entry.name, entry.function);
}

void http_shutdown() {
    if (client.users == 0 || --client.users > 0)
        return;
    client.stopping.store(true, std::memory_order_release);
    client.thread->stop();
    client.closing = true;
    client.thread->update();
    delete_object(*client.allocator, client.thread);
    client.thread = nullptr;
    client.closing = false;
    curl_share_cleanup(client.share);
    client.share = nullptr;
    curl_global_cleanup();
}

void set_http_name_resolver(HttpNameResolver resolver) {
    name_resolver.store(resolver, std::memory_order_release);
}

} // namespace korvalin
