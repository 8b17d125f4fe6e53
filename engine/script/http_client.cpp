/*
 * Gives Lua scripts HTTP requests that never block the frame: one worker thread drives all
 * transfers through a libcurl multi handle, while scripts create, send and complete requests on
 * the main thread. A request travels from send through the sent list to the worker, then through
 * the finished list back to Http.update, which calls its Lua callback. Only the hand-over lists
 * and the stop flag are shared under the lock; a request's fields belong to the worker while it is
 * busy and to the main thread otherwise. All environments share the one client, which starts with
 * the first registration and ends with the last shutdown.
 */
#include "script/http_client.h"

#include "foundation/containers/array.h"
#include "foundation/log.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/thread_registry.h"
#include "script/lua_environment.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace korvalin {

namespace {

// Marks a result as a curl code instead of an HTTP status. CURLE_COULDNT_CONNECT is 7, so it is
// kept as 0x80000007; masking the top bit off gives 7 back.
constexpr u32 transport_failure = 0x80000000u;
constexpr i32 default_max_response_size = 64 << 20;
// Requests between send and their completion; one more is refused rather than waited for.
constexpr u32 request_queue_size = 32;
// Transfers in flight at once; the rest of the queue waits its turn on the worker.
constexpr u32 max_transfers = 8;
// Seconds: a server that does not take the connection, or sends less than the low-speed limit
// (bytes per second) for the low-speed time, fails the transfer as OPERATION_TIMEDOUT.
constexpr i32 default_connect_timeout = 10;
constexpr i32 default_low_speed_time = 30;
constexpr i32 default_low_speed_limit = 1;
// How long the worker sleeps in one wait when nothing happens; a wake-up cuts it short.
constexpr int idle_wait_milliseconds = 1000;
constexpr long max_redirects = 30;
// Both the name the methods are registered under and the registry key by which the metatable of a
// request's userdata is found.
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

// Codes outside the table, such as the write error of a response that grew too large, all reach
// the script as ERROR_UNKNOWN.
const char* error_name(u32 code) {
    for (const CurlErrorName& entry : error_names)
        if (entry.code == code)
            return entry.name;
    return "ERROR_UNKNOWN";
}

class HttpRequest;

// The fields are long because curl_easy_setopt takes its value through a variable argument list
// and reads a long for these options; a narrower type there would be undefined behaviour.
struct TransferSettings {
    long connect_timeout = default_connect_timeout;
    long low_speed_time = default_low_speed_time;
    long low_speed_limit = default_low_speed_limit;
};

struct HttpClient {
    Allocator* allocator = nullptr;
    CURLSH* share = nullptr;
    CURLM* multi = nullptr;
    ThreadHandle thread = os::null_thread_handle;
    // Read and written on the main thread only; the worker is told to end through stopping.
    bool running = false;
    // Successful registrations not yet matched by a shutdown; the client lives while this is above
    // 0.
    u32 users = 0;
    u32 max_response_size = default_max_response_size;
    TransferSettings transfer;
    // Main thread: requests between send and complete, at most request_queue_size.
    u32 busy = 0;
    // The state whose Http.update is completing requests; null outside it.
    lua_State* updating = nullptr;
    // Main thread: the client is ending, completions run no callbacks.
    bool closing = false;

    // Guards the hand-over lists and stopping. Each list has room for the whole queue from the
    // start, so that no hand-over allocates or fails.
    Mutex lock;
    PodArray<HttpRequest*>* sent = nullptr;     // main thread to worker
    PodArray<HttpRequest*>* finished = nullptr; // worker to main thread
    bool stopping = false;
    // Main thread: what update completes, traded for the finished list.
    PodArray<HttpRequest*>* completing = nullptr;
};

HttpClient client;
std::atomic<HttpNameResolver> name_resolver{nullptr};

// libcurl's memory comes from the client's allocator. Its free and realloc get no size, so each
// block keeps its own in a 16-byte header (which also keeps malloc's alignment).
constexpr u64 block_header = 16;

// A request for 100 bytes takes 116 from the allocator and returns the address 16 bytes in. This
// runs on the worker and, for the URI functions, on the main thread, so the allocator has to
// accept calls from both.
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

// Allocates, copies and frees instead of growing in place. When the new block cannot be had the
// old one stays valid, as callers of realloc expect.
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
    // Refuses a product that would wrap around size_t; testing size first keeps the division away
    // from zero.
    if (size && count > SIZE_MAX / size)
        return nullptr;
    void* block = curl_allocate(count * size);
    if (block)
        std::memset(block, 0, count * size);
    return block;
}

// The added NUL lets the copy serve as a C string. A body may hold NUL bytes of its own, so its
// length is kept separately.
char* copy_bytes(Allocator& allocator, const char* bytes, size_t length) {
    char* copy = static_cast<char*>(allocator.allocate(length + 1, 1).pointer);
    if (copy) {
        std::memcpy(copy, bytes, length);
        copy[length] = 0;
    }
    return copy;
}

// Compares ASCII letters without regard to case, and the colon must follow the name directly:
// "accept" with length 6 matches "Accept: x" but not "Accept-Language: x", whose character 6 is
// '-'. The length test comes first so that line[length] stays inside the string.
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

// A request and, while the worker runs its transfer, the libcurl handles of that transfer.
class HttpRequest {
public:
    // Takes over method and url, which must come from the same allocator because the destructor
    // gives them back to it. If the object cannot be made, they remain the caller's to free.
    HttpRequest(Allocator& allocator, lua_State* L, char* method, char* url)
        : allocator_(allocator), L_(L), method_(method), url_(url), response_(allocator),
          headers_(allocator) {}
    ~HttpRequest() {
        allocator_.deallocate(method_);
        allocator_.deallocate(url_);
        allocator_.deallocate(body_);
        for (char* line : headers_)
            allocator_.deallocate(line);
    }

    // Worker: makes the transfer's easy handle; false, with the request finished, when it could
    // not be made.
    bool begin_transfer();
    // Worker: records the outcome and frees the transfer's handles.
    void end_transfer(CURLcode code);
    CURL* easy() const { return easy_; }
    // Main thread: runs the callback. True when the request is to be freed (its userdata went).
    bool complete();

    Allocator& allocator() { return allocator_; }
    const char* url() const { return url_; }

    // The request's own userdata, held while it is busy.
    i32 self_reference = LUA_NOREF;
    // Held from creation until the userdata is collected, not just for one send, so the same
    // request can be sent again with the same callback.
    i32 callback_reference = LUA_NOREF;
    // Set by send and cleared by complete, both on the main thread. The worker never looks at it,
    // so it needs no lock.
    bool busy = false;
    // Its userdata was collected while it was queued; the client frees it when it comes back.
    bool orphaned = false;
    bool follow_redirect = true;
    bool verify_host = true;
    // Copied from the client at each send, while the request is still idle, so the worker sees one
    // fixed limit for the whole transfer.
    u32 max_response_size = default_max_response_size;

    // Takes ownership of body and frees the one before; the caller must have made sure the request
    // is idle, since libcurl reads the body in place during a transfer.
    void set_body(char* body, u32 length) {
        allocator_.deallocate(body_);
        body_ = body;
        body_length_ = length;
    }
    // Takes ownership of line only when it returns true. The growth of the array is what shows
    // that push_back found room.
    bool add_header(char* line) {
        u32 count = headers_.size();
        headers_.push_back(line);
        return headers_.size() > count;
    }
    void remove_header(const char* name, size_t length) {
        for (u32 i = 0; i < headers_.size();) {
            if (same_header_name(headers_[i], name, length)) {
                allocator_.deallocate(headers_[i]);
                // The next line moves into slot i, so i stays put; advancing here would skip one
                // of two neighbouring lines with the same name.
                headers_.erase(headers_.begin() + i);
            } else {
                ++i;
            }
        }
    }

private:
    CURLcode configure();
    static size_t write_response(char* data, size_t size, size_t count, void* user);
    static size_t read_body(char* buffer, size_t size, size_t count, void* user);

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
    CURL* easy_ = nullptr;
    curl_slist* lines_ = nullptr;
    curl_slist* resolve_ = nullptr;
};

// Appends one piece of the response. The held size never exceeds the limit, so the subtraction
// cannot wrap: with a limit of 100 and 90 bytes held, a piece of 10 fits and one of 11 ends the
// transfer.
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

// Feeds a PUT body to libcurl in pieces, with body_sent_ as the position: 10 bytes through a
// 4-byte buffer go out as 4, 4 and 2. Returning 0 marks the end of the body.
size_t HttpRequest::read_body(char* buffer, size_t size, size_t count, void* user) {
    auto* request = static_cast<HttpRequest*>(user);
    size_t n = request->body_length_ - request->body_sent_;
    if (n > size * count)
        n = size * count;
    std::memcpy(buffer, request->body_ + request->body_sent_, n);
    request->body_sent_ += u32(n);
    return n;
}

// With a resolver set, the URL's host goes to it and the answer is pinned for this transfer.
CURLcode pin_host(const char* url, HttpNameResolver resolver, curl_slist*& resolve) {
    CURLU* parts = curl_url();
    if (!parts)
        return CURLE_OUT_OF_MEMORY;
    char* host = nullptr;
    char* port = nullptr;
    // Stays the answer when the URL cannot be parsed, since host is then still null and neither
    // branch below is taken.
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
        // The entry has the form host:port:address that CURLOPT_RESOLVE expects; a URL without a
        // port gets its scheme's default, 80 for http. An entry that would not fit the buffer
        // counts as a failed lookup rather than being used cut short.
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

// Runs on the worker and sets up the easy handle from the request's fields. On an early return,
// the lists built so far stay in lines_ and resolve_, where end_transfer frees them.
CURLcode HttpRequest::configure() {
    for (char* line : headers_) {
        // The result goes to a separate variable because null on failure would otherwise overwrite
        // the only pointer to the lines already appended.
        curl_slist* appended = curl_slist_append(lines_, line);
        if (!appended)
            return CURLE_OUT_OF_MEMORY;
        lines_ = appended;
    }
    CURL* easy = easy_;
    if (HttpNameResolver resolver = name_resolver.load(std::memory_order_acquire)) {
        CURLcode code = pin_host(url_, resolver, resolve_);
        if (code != CURLE_OK)
            return code;
        // libcurl keeps the pointer and does not copy the list, so resolve_ must live until the
        // easy handle is gone. The same holds for lines_ below.
        curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_);
    }
    // run_transfers reads this pointer back to find the request a finished handle belongs to.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_SHARE, client.share);
    // Keeps libcurl from using signals for its timeouts, which would not be sound in a process
    // with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "korvalin/1.00");
    curl_easy_setopt(easy, CURLOPT_URL, url_);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 makes libcurl match the certificate against the host name and 0 skips that match; the
    // certificate chain is verified in both cases.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verify_host ? 2L : 0L);
    // A server that never answers would otherwise hold its transfer slot for ever.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, client.transfer.connect_timeout);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, client.transfer.low_speed_time);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, client.transfer.low_speed_limit);
    if (lines_)
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines_);
    // Only these exact names carry the body; any other method is a plain GET.
    if (std::strcmp(method_, "POST") == 0) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // The explicit size lets the body contain NUL bytes; without it libcurl would measure the
        // body with strlen.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body_length_));
        // The body is not copied, so it must not change during the transfer; idle_request keeps
        // scripts from replacing it. A null pointer here would make libcurl ask a read callback
        // for the data, hence the empty string.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body_ ? body_ : "");
    } else if (std::strcmp(method_, "PUT") == 0) {
        // Starts the body from its beginning when the same request is sent again.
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
    // Refuses a response whose announced length is already too large. One that announces no length
    // is caught by write_response as it grows.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(max_response_size));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_response);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    return CURLE_OK;
}

// Drops the response of an earlier send first, so the size limit counts from 0 again. Every
// failure goes through end_transfer, so the caller only has to hand the request back.
bool HttpRequest::begin_transfer() {
    response_.clear();
    easy_ = curl_easy_init();
    CURLcode code = easy_ ? configure() : CURLE_OUT_OF_MEMORY;
    if (code == CURLE_OK && curl_multi_add_handle(client.multi, easy_) != CURLM_OK)
        code = CURLE_OUT_OF_MEMORY;
    if (code != CURLE_OK) {
        end_transfer(code);
        return false;
    }
    return true;
}

// Also serves requests that never got an easy handle, such as those still waiting at shutdown: for
// them it just records the code.
void HttpRequest::end_transfer(CURLcode code) {
    long status = 0;
    if (code == CURLE_OK)
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    result_ = code == CURLE_OK ? u32(status) : transport_failure | u32(code);
    // The handle must leave the multi handle before it is cleaned up, and the lists are freed last
    // because the easy handle still points at them until then.
    if (easy_)
        curl_multi_remove_handle(client.multi, easy_);
    curl_easy_cleanup(easy_);
    curl_slist_free_all(lines_);
    curl_slist_free_all(resolve_);
    easy_ = nullptr;
    lines_ = nullptr;
    resolve_ = nullptr;
}

bool HttpRequest::complete() {
    --client.busy;
    // Tested before anything touches Lua: the userdata of an orphaned request is gone, and its
    // state may be closed by now.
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
    // The stack now keeps the userdata alive for the length of the call. A callback that sends the
    // request again makes a new reference of its own.
    luaL_unref(L, LUA_REGISTRYINDEX, self);
    // The callback gets request, status and body on success, and request, code, nil and error name
    // on a transport failure. The code is negative there, because the top bit is set: 0x80000007
    // arrives as -2147483641.
    lua_pushinteger(L, i32(result_));
    i32 arguments = 3;
    if (result_ & transport_failure) {
        lua_pushnil(L);
        lua_pushstring(L, error_name(result_ & ~transport_failure));
        arguments = 4;
    } else {
        // Lua makes its own copy here, before the callback runs. A callback that sends the request
        // again gives it to the worker, which clears response_, so no field of the request may be
        // read after the call.
        lua_pushlstring(L, response_.data(), response_.size());
    }
    environment->pcall(L, false, arguments, 0);
    lua_settop(L, top);
    return false;
}

// Compares the userdata's metatable with the registered one by identity, using raw access so that
// no metamethod runs. Only a match justifies reading the userdata as a pointer to a request.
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
    // The slot is null once request_gc has run, or when creation failed halfway. luaL_error does
    // not return, so the dereference below is never reached with null.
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

// Numbers are refused too, although lua_tolstring would convert them. The returned pointer belongs
// to Lua and stays valid while the argument is on the stack.
const char* string_argument(lua_State* L, i32 index, const char* function, size_t& length) {
    if (lua_type(L, index) != LUA_TSTRING)
        luaL_error(L, "%s: argument %d must be a string, got %s", function, index,
                   luaL_typename(L, index));
    return lua_tolstring(L, index, &length);
}

void require_client(lua_State* L, const char* function) {
    if (!client.running || client.closing)
        luaL_error(L, "%s: the HTTP client has ended", function);
}

// Clears the slot before freeing, so a second call on the same userdata does nothing.
int request_gc(lua_State* L) {
    if (!is_request(L, 1))
        return 0;
    auto** slot = static_cast<HttpRequest**>(lua_touserdata(L, 1));
    HttpRequest* request = *slot;
    if (!request)
        return 0;
    *slot = nullptr;
    // The registry reference normally keeps a busy request from being collected, but closing the
    // Lua state finalizes it all the same. The worker may still be using it then, so
    // complete_finished frees it later.
    if (request->busy) {
        request->orphaned = true;
        return 0;
    }
    luaL_unref(L, LUA_REGISTRYINDEX, request->callback_reference);
    delete_object(request->allocator(), request);
    return 0;
}

// Never waits: the frame goes on whatever the servers do.
int request_send(lua_State* L) {
    HttpRequest& request = idle_request(L, "send");
    require_client(L, "HttpRequest.send");
    // This limit is what keeps every hand-over list within the capacity reserved at start, because
    // a request counts as busy until complete has run.
    if (client.busy >= request_queue_size)
        return luaL_error(L, "HttpRequest.send: the request queue is full (%u requests are busy)",
                          client.busy);
    // The reference is made before any state changes: if Lua runs out of memory here, the request
    // is still idle and unsent.
    lua_pushvalue(L, 1);
    request.self_reference = luaL_ref(L, LUA_REGISTRYINDEX);
    request.max_response_size = client.max_response_size;
    request.busy = true;
    ++client.busy;
    {
        ScopedLock hold(client.lock);
        client.sent->push_back(&request);
    }
    // The worker may be asleep in curl_multi_poll; without the wake-up the request could wait
    // there for up to idle_wait_milliseconds.
    curl_multi_wakeup(client.multi);
    return 0;
}

int request_set_body(lua_State* L) {
    HttpRequest& request = idle_request(L, "set_body");
    size_t length;
    const char* body = string_argument(L, 2, "HttpRequest.set_body", length);
    // Copied before the old body is released, so running out of memory leaves the request as it
    // was.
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

// A CR or LF would begin another header line, and a NUL would cut the line short when libcurl
// reads it as a C string.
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
    // The 3 extra bytes are the colon, the space and the NUL: "Age" with "5" takes 3 + 1 + 3 = 7
    // bytes for "Age: 5".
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
    // A missing argument counts as false in lua_toboolean, so calling this without one switches
    // redirects off; verify_host below behaves the same way.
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

// Completes, in the order they finished, the requests the worker has handed back. Main thread.
void complete_finished() {
    {
        ScopedLock hold(client.lock);
        // Same allocator on both sides: the storage changes hands and nothing is allocated.
        client.completing->swap(*client.finished);
    }
    // Runs without the lock, because a callback may call send, which takes it. A request sent
    // again from here comes back through the finished list, so a later update completes it.
    for (HttpRequest* request : *client.completing) {
        // When complete returns false the request must not be touched any more: it may already be
        // with the worker again or have been collected.
        if (request->complete())
            delete_object(request->allocator(), request);
    }
    client.completing->clear();
}

int http_update(lua_State* L) {
    // A callback that calls Http.update again finds nothing more to do.
    if (!client.running || client.updating)
        return 0;
    // Tells complete which Lua state is running, so that callbacks are called on it when it
    // belongs to the request's environment.
    client.updating = L;
    complete_finished();
    client.updating = nullptr;
    return 0;
}

int http_uri_escape(lua_State* L) {
    size_t length;
    const char* text = string_argument(L, 1, "Http.uri_escape", length);
    // The escape functions use no transfer handle, but their memory comes from the client's
    // allocator, which is set up only while the client runs.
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
    // Decoded text may contain NUL bytes (from %00), so it is pushed with its length.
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
    // Keeps the environment's main state rather than L, which may be a coroutine that is collected
    // before the request completes.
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
    // The slot already owns the request, so an error raised while making the reference leaves it
    // to the garbage collector, with callback_reference still LUA_NOREF.
    lua_pushvalue(L, 3);
    request->callback_reference = luaL_ref(L, LUA_REGISTRYINDEX);
    return 1;
}

void hand_back(HttpRequest* request) {
    ScopedLock hold(client.lock);
    client.finished->push_back(request);
}

// The worker: takes what was sent, runs up to max_transfers at once on the multi handle and
// hands each back as it ends. On stop every transfer, running or waiting, ends as aborted.
void run_transfers(void*) {
    PodArray<HttpRequest*> waiting(*client.allocator);
    PodArray<HttpRequest*> running(*client.allocator);
    waiting.set_capacity(request_queue_size);
    running.set_capacity(max_transfers);
    for (;;) {
        {
            ScopedLock hold(client.lock);
            if (client.stopping)
                break;
            // Only moves pointers while holding the lock; starting transfers happens below without
            // it, so a send on the main thread is not held up by that work.
            for (HttpRequest* request : *client.sent)
                waiting.push_back(request);
            client.sent->clear();
        }
        // Starts requests in the order they were sent. One that cannot start is handed back at
        // once and takes no transfer slot, so the loop goes on to the next.
        while (running.size() < max_transfers && !waiting.empty()) {
            HttpRequest* request = waiting[0];
            waiting.erase(waiting.begin());
            if (request->begin_transfer())
                running.push_back(request);
            else
                hand_back(request);
        }
        int active = 0;
        curl_multi_perform(client.multi, &active);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(client.multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            HttpRequest* request = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &request);
            // The message belongs to the handle, which end_transfer frees.
            CURLcode result = message->data.result;
            // Removes the request from the running list first, since after hand_back the main
            // thread may complete and free it at any moment.
            for (u32 i = 0; i < running.size(); ++i) {
                if (running[i] == request) {
                    running.erase(running.begin() + i);
                    break;
                }
            }
            request->end_transfer(result);
            hand_back(request);
        }
        // Transfers that just ended have freed slots, so the next requests start right away
        // instead of after the wait below.
        if (running.size() < max_transfers && !waiting.empty())
            continue;
        // Sleeps until a socket is ready, a libcurl timer is due, a wake-up comes or the time is
        // over. A wake-up sent before this call still ends it, so a send made since the list was
        // read is not missed.
        curl_multi_poll(client.multi, nullptr, 0, idle_wait_milliseconds, nullptr);
    }
    ScopedLock hold(client.lock);
    // Takes in requests sent after the last pass as well, so that each busy request reaches the
    // finished list and can be completed after the join.
    for (HttpRequest* request : *client.sent)
        waiting.push_back(request);
    client.sent->clear();
    for (PodArray<HttpRequest*>* list : {&running, &waiting}) {
        for (HttpRequest* request : *list) {
            request->end_transfer(CURLE_ABORTED_BY_CALLBACK);
            // Pushes directly because hand_back would take the lock this thread already holds.
            client.finished->push_back(request);
        }
    }
}

// Missing, zero and negative settings all give the fallback, so a timeout cannot be switched off
// by setting it to 0. The low-speed limit is read with this too, though it is in bytes per second.
long setting_seconds(BinaryConfigValue settings, const char* key, i32 fallback) {
    i32 value = settings.get(key).to_int(0);
    return value > 0 ? value : fallback;
}

void delete_lists() {
    Allocator& allocator = *client.allocator;
    delete_object(allocator, client.sent);
    delete_object(allocator, client.finished);
    delete_object(allocator, client.completing);
    client.sent = client.finished = client.completing = nullptr;
}

bool make_lists() {
    Allocator& allocator = *client.allocator;
    client.sent = make_object<PodArray<HttpRequest*>>(allocator, allocator);
    client.finished = make_object<PodArray<HttpRequest*>>(allocator, allocator);
    client.completing = make_object<PodArray<HttpRequest*>>(allocator, allocator);
    for (PodArray<HttpRequest*>* list : {client.sent, client.finished, client.completing}) {
        if (!list)
            return false;
        list->set_capacity(request_queue_size);
        // Checks that the room was really reserved, since later hand-overs rely on push_back not
        // having to allocate.
        if (list->capacity() != request_queue_size)
            return false;
    }
    return true;
}

bool start_client(ThreadRegistry& registry, BinaryConfigValue settings, Allocator& allocator) {
    // Must be set before curl_global_init_mem, because the memory functions given to libcurl read
    // it.
    client.allocator = &allocator;
    if (curl_global_init_mem(CURL_GLOBAL_ALL, curl_allocate, curl_release, curl_reallocate,
                             curl_duplicate, curl_zero_allocate) != CURLE_OK) {
        log_info("Http", "libcurl could not start: no HTTP client");
        return false;
    }
    client.share = curl_share_init();
    // No lock functions are set on the share: only the worker's transfers use it, and they all run
    // on that one thread.
    if (client.share) {
        curl_share_setopt(client.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(client.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(client.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
    client.multi = curl_multi_init();
    // Left true by an earlier shutdown; a new worker would end at once if it were not reset.
    client.stopping = false;
    u32 thread_id = 0;
    if (client.share && client.multi && make_lists())
        thread_id = registry.create_thread("http_requests", run_transfers, nullptr, 0);
    // 0 stands for any failure above, including a share, multi handle or list that could not be
    // made, so some of what is torn down here may still be null.
    if (thread_id == 0) {
        log_info("Http", "the HTTP client could not start");
        delete_lists();
        curl_multi_cleanup(client.multi);
        client.multi = nullptr;
        curl_share_cleanup(client.share);
        client.share = nullptr;
        curl_global_cleanup();
        return false;
    }
    client.thread = registry.thread_handle(thread_id);
    client.running = true;
    // The worker is already running, but it reads the transfer settings only for a request it was
    // given. Scripts can send one only after this function has returned, and the lock around the
    // sent list then makes these values visible to the worker.
    i32 bound = settings.get("http_max_response_size").to_int(0);
    client.max_response_size = bound > 0 ? u32(bound) : default_max_response_size;
    client.transfer.connect_timeout =
        setting_seconds(settings, "http_connect_timeout", default_connect_timeout);
    client.transfer.low_speed_time =
        setting_seconds(settings, "http_low_speed_time", default_low_speed_time);
    client.transfer.low_speed_limit =
        setting_seconds(settings, "http_low_speed_limit", default_low_speed_limit);
    return true;
}

} // namespace

void register_http_script_api(LuaEnvironment& environment, ThreadRegistry& registry,
                              BinaryConfigValue settings, Allocator& allocator) {
    // Only the first registration starts the client; later environments share it, and their
    // registry, settings and allocator are not used for it. If the start fails, no Http table is
    // registered and the count stays 0, so a later call tries again.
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
    // Does nothing for a call without a matching registration, and while other environments still
    // use the client it only lowers the count.
    if (client.users == 0 || --client.users > 0)
        return;
    {
        ScopedLock hold(client.lock);
        client.stopping = true;
    }
    curl_multi_wakeup(client.multi);
    // Once the worker has ended, every request it held is in the finished list, and nothing else
    // uses the multi handle or the share.
    ThreadRegistry::join(client.thread);
    client.thread = os::null_thread_handle;
    client.running = false;
    // From here completions release their Lua references without running callbacks. A request
    // whose state is closed has to be orphaned by then, since complete would otherwise still use
    // that state.
    client.closing = true;
    complete_finished();
    client.closing = false;
    delete_lists();
    curl_multi_cleanup(client.multi);
    client.multi = nullptr;
    curl_share_cleanup(client.share);
    client.share = nullptr;
    // Comes last, after the handles are gone, because their memory is returned through functions
    // that libcurl holds until this point.
    curl_global_cleanup();
}

void set_http_name_resolver(HttpNameResolver resolver) {
    // Release pairs with the acquire load in configure, so whatever the resolver needs must be
    // ready before this call. The resolver runs on the worker, where a slow lookup holds up all
    // other transfers; null brings back libcurl's own lookup.
    name_resolver.store(resolver, std::memory_order_release);
}

} // namespace korvalin
