/*
 * Runs the script-side HTTP client against servers living in the same process, from name lookup
 * and TLS to callbacks and shutdown. Two small loopback servers, each on a thread of its own,
 * answer plain HTTP or offer an untrusted certificate, and a resolver stands in for DNS so that
 * the test host name leads to them. The fixture registers the script API and defines Lua helpers
 * that keep a callback's arguments in globals. Tests send from Lua, call Http.update() until a
 * callback has run, then compare those globals as text.
 */
#include "foundation/threads/thread_registry.h"
#include "script/http_client.h"
#include "tests/script/math_tables_fixture.h"
#include "tests/support/compiled_config.h"
#include "tests/support/locked_test_allocator.h"
#include "tests/support/silent_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvalin::test {
namespace {

// A listening socket on 127.0.0.1 at a port the system picks.
int listen_on_loopback(u16& port) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves sin_port at 0, which asks bind for a free port, so test programs running side
    // by side don't compete for a fixed one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // getsockname writes the bound address back, and with it the chosen port, so it has to follow
    // bind. A failure is recorded against the test, but the function still returns.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        ADD_FAILURE() << "no loopback listener";
    port = ntohs(address.sin_port);
    return listener;
}

// An HTTP/1.1 responder on 127.0.0.1, one connection at a time, answering by path:
//   /echo     200, the request's bytes as received (request line, headers, body)
//   /missing  404 "no such page"
//   /binary   200 "a\0b\0c"
//   /large    200, 5000 bytes
//   /to-echo  302 to /echo;  /to-ftp  302 to an ftp:// address
//   /hold     answers only when the responder closes
class LoopbackResponder {
public:
    LoopbackResponder() {
        listener_ = listen_on_loopback(port_);
        // Started in the constructor's body, when all members are initialised: thread_ is declared
        // before mutex_, changed_ and requests_, so starting it in its own initialiser would let
        // serve() run ahead of them.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackResponder() {
        {
            // closing_ changes under the mutex so that a /hold answer can't test it, miss the
            // notification and then sleep for good. That answer must end before join(), since it
            // runs on the thread being joined.
            std::lock_guard<std::mutex> hold(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        // Wakes the accept() that serve() is blocked in and makes it fail, which ends the loop.
        // The descriptor is closed after the join, so its number can't be reused while the thread
        // still holds it.
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }

    u16 port() const { return port_; }
    // Waits until count requests have arrived.
    void wait_for_requests(u32 count) {
        // The count runs from construction and is not reset. A followed redirect adds two:
        // /to-echo and then /echo.
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [&] { return requests_ >= count; });
    }

private:
    void serve() {
        for (;;) {
            int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0)
                return;
            answer(connection);
            close(connection);
        }
    }

    static void send_all(int connection, const std::string& bytes) {
        // send may take only part of the bytes, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a client that has gone away into an error return instead of a SIGPIPE
        // that would end the test program.
        for (size_t sent = 0; sent < bytes.size();) {
            ssize_t n = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += size_t(n);
        }
    }

    // Header names are case-insensitive, so the search runs on a lowered copy; its length is
    // unchanged, and the position found also fits head. The pattern is 17 characters long with its
    // leading CR LF and its colon, and stoul skips the space after it. Without the header the body
    // counts as empty.
    static size_t content_length(const std::string& head) {
        std::string lower(head);
        for (char& c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        size_t at = lower.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
    }

    void answer(int connection) {
        std::string request;
        char buffer[4096];
        size_t head_end;
        // The head may come in pieces, so reading goes on until its closing blank line is there.
        // One read can also bring the start of the body, which stays in request. A client that
        // leaves early is neither counted nor answered.
        while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, size_t(n));
        }
        std::string head = request.substr(0, head_end);
        // A client that asks this may hold its body back until the interim reply comes, so the
        // reply has to go out before the body is read.
        if (head.find("Expect: 100-continue") != std::string::npos)
            send_all(connection, "HTTP/1.1 100 Continue\r\n\r\n");
        // head_end points at the blank line's four bytes. A 60-byte head with Content-Length 5
        // gives 60 + 4 + 5 = 69 bytes to wait for.
        size_t total = head_end + 4 + content_length(head);
        while (request.size() < total) {
            ssize_t n = recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, size_t(n));
        }
        {
            // Counted when the whole request is in and before its answer goes out, so
            // wait_for_requests() also returns for a /hold request that is still unanswered. The
            // lock ends here because /hold takes it again below.
            std::lock_guard<std::mutex> hold(mutex_);
            ++requests_;
        }
        changed_.notify_all();

        // Cuts the second word out of the request line: "GET /echo HTTP/1.1" gives "/echo". A path
        // not listed below gets 200 with an empty body.
        std::string path = head.substr(head.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        std::string status = "200 OK", extra, body;
        if (path == "/echo") {
            body = request;
        } else if (path == "/missing") {
            status = "404 Not Found", body = "no such page";
        } else if (path == "/binary") {
            // The length is given because building from the literal alone would stop at the first
            // zero byte and keep just "a".
            body = std::string("a\0b\0c", 5);
        } else if (path == "/large") {
            body = std::string(5000, 'x');
        } else if (path == "/to-echo") {
            status = "302 Found", extra = "Location: /echo\r\n";
        } else if (path == "/to-ftp") {
            status = "302 Found", extra = "Location: ftp://responder.test/file\r\n";
        } else if (path == "/hold") {
            std::unique_lock<std::mutex> hold(mutex_);
            changed_.wait(hold, [&] { return closing_; });
        }
        // Content-Length is always sent, 0 for the redirects, so the client can tell where a body
        // ends.
        send_all(connection, "HTTP/1.1 " + status +
                                 "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n" + extra + "\r\n" + body);
    }

    int listener_ = -1;
    u16 port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    // Signals both a new request and closing_, to waiters on different threads; hence notify_all,
    // with each waiter testing its own condition.
    std::condition_variable changed_;
    u32 requests_ = 0;
    bool closing_ = false;
};

// A listener on 127.0.0.1 that answers TLS handshakes with a self-signed certificate for
// "responder.test", made here so that no key is kept anywhere; a verifying client must refuse it.
class UntrustedTlsResponder {
public:
    // Subject and issuer are the same name and the key signs its own certificate, so no authority
    // vouches for it. The thread starts last, once the context it reads is complete.
    UntrustedTlsResponder() {
        key_ = EVP_EC_gen("P-256");
        certificate_ = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(certificate_), 1);
        // Valid from a minute ago for an hour from now, so the dates give a client no reason of
        // their own to refuse it.
        X509_gmtime_adj(X509_getm_notBefore(certificate_), -60);
        X509_gmtime_adj(X509_getm_notAfter(certificate_), 3600);
        X509_set_pubkey(certificate_, key_);
        X509_NAME* name = X509_get_subject_name(certificate_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("responder.test"), -1, -1,
                                   0);
        X509_set_issuer_name(certificate_, name);
        X509_sign(certificate_, key_, EVP_sha256());
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context_, certificate_);
        SSL_CTX_use_PrivateKey(context_, key_);

        listener_ = listen_on_loopback(port_);
        thread_ = std::thread([this] {
            for (;;) {
                int connection = accept(listener_, nullptr, nullptr);
                if (connection < 0)
                    return;
                SSL* session = SSL_new(context_);
                SSL_set_fd(session, connection);
                if (SSL_accept(session) == 1)
                    ++handshakes_;
                SSL_free(session);
                close(connection);
            }
        });
    }
    ~UntrustedTlsResponder() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
        // The context holds its own references to the certificate and the key, so the ones made in
        // the constructor are released here as well. This waits for the join because the thread
        // makes sessions from the context.
        SSL_CTX_free(context_);
        X509_free(certificate_);
        EVP_PKEY_free(key_);
    }

    u16 port() const { return port_; }
    // Handshakes the client completed: a verifying client completes none.
    u32 handshakes() const { return handshakes_; }

private:
    EVP_PKEY* key_;
    X509* certificate_;
    SSL_CTX* context_;
    int listener_ = -1;
    u16 port_ = 0;
    std::thread thread_;
    // Atomic because the server's thread adds to it while the test reads it.
    std::atomic<u32> handshakes_{0};
};

// Every name but these fails to resolve, so no request leaves the machine.
bool resolve_for_tests(const char* host, char* address, u32 capacity) {
    // The comparison is exact: even "localhost" fails to resolve.
    if (std::strcmp(host, "responder.test") != 0 && std::strcmp(host, "127.0.0.1") != 0)
        return false;
    std::snprintf(address, capacity, "127.0.0.1");
    return true;
}

// Lives outside the fixture because on_test_thread is registered as a plain Lua C function, and a
// lambda that captures anything can't be converted to one.
std::thread::id test_thread;

// Destroyed in stages: the destructor's body stops the client and closes the environment, and the
// members go afterwards. The responder, allocator and settings therefore outlast the client that
// uses them.
class HttpClientTest : public MathTablesFixture {
protected:
    // A derived fixture's text replaces this default instead of adding to it, so the 4000-byte
    // bound holds just where the default is used.
    explicit HttpClientTest(const char* settings_text = "http_max_response_size = 4000")
        : settings(settings_text) {
        test_thread = std::this_thread::get_id();
        set_http_name_resolver(resolve_for_tests);
        register_http_script_api(*environment, registry, settings.root(), http_allocator);
        environment->register_global_function("on_test_thread", [](lua_State* L) {
            lua_pushboolean(L, std::this_thread::get_id() == test_thread);
            return 1;
        });
        // record keeps the number of arguments as well as their values, since a nil error and an
        // absent one would otherwise look alike: success passes 3, failure 4. EXPECT is used
        // because the ASSERT macros can't return from a constructor.
        EXPECT_EQ(run("base = 'http://responder.test:" + std::to_string(responder.port()) +
                      "' "
                      "calls = 0 "
                      "function record(...) "
                      "  local request, code, body, error = ... "
                      "  calls = calls + 1 got = {request = request, code = code, body = body, "
                      "    error = error, count = select('#', ...), main = on_test_thread()} "
                      "end "
                      "function request(method, path) "
                      "  return Http.create_request(method, base .. path, record) "
                      "end"),
                  "");
    }
    ~HttpClientTest() override {
        // The client stops first, so no transfer is left that could report to a closed
        // environment. Blocks are counted last, when both have given back what they held.
        http_shutdown();
        environment.reset();
        set_http_name_resolver(nullptr);
        EXPECT_EQ(http_allocator.live_blocks(), 0u);
    }

    // Completes requests until a callback has run.
    void wait_for_callback() {
        // calls must be 0 on entry, or the first update ends the wait whatever it did. A failed
        // ASSERT leaves this helper but not the test that called it.
        for (;;) {
            ASSERT_EQ(run("Http.update()"), "");
            if (shown("calls") != "0")
                return;
            std::this_thread::yield();
        }
    }

    // Sends the request in the global r and waits for its callback.
    void send_and_wait() {
        ASSERT_EQ(run("calls = 0 r:send()"), "");
        wait_for_callback();
    }

    LoopbackResponder responder;
    ThreadRegistry registry{"main"};
    LockedTestAllocator http_allocator;
    CompiledConfig settings;
};

TEST_F(HttpClientTest, StatusAndBodyReachTheCallbackOnlyInsideUpdate) {
    ASSERT_EQ(run("r = request('GET', '/missing') r:send()"), "");
    responder.wait_for_requests(1);
    // The responder has the request, perhaps has even answered it, yet without an update the
    // callback can't have run and the request stays busy.
    EXPECT_EQ(shown("calls, r:busy()"), "0 true");
    wait_for_callback();
    EXPECT_EQ(shown("calls, got.request == r, got.code, got.body, got.count, got.main"),
              "1 true 404 no such page 3 true");
    EXPECT_EQ(shown("r:busy(), r:url() == base .. '/missing'"), "false true");
    // An idle request may go again.
    send_and_wait();
    EXPECT_EQ(shown("calls, got.code"), "1 404");
}

TEST_F(HttpClientTest, OnlyExactPostAndPutCarryTheirMethod) {
    const struct {
        const char* method;
        const char* sent;
    } cases[] = {
        {"GET", "GET"}, {"POST", "POST"}, {"post", "GET"}, {"PUT", "PUT"}, {"DELETE", "GET"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(run(std::string("r = request('") + c.method + "', '/echo') r:set_body('k=v')"),
                  "");
        send_and_wait();
        // /echo returns the raw request, so its first word is the method really sent. A GET ends
        // in the blank line after its headers, so its last three bytes can't be k=v: the body set
        // is dropped.
        std::string body_sent = std::string(c.sent) == "GET" ? "false" : "true";
        EXPECT_EQ(shown("got.code, got.body:match('^(%u+) /echo'), got.body:sub(-3) == 'k=v'"),
                  "200 " + std::string(c.sent) + " " + body_sent)
            << c.method;
    }
}

TEST_F(HttpClientTest, HeadersGoOutLineByLineAndAreRemovedByName) {
    // Adding a name twice sends two lines in the order added. Removal ignores case and takes every
    // line of that name: X-Gone and x-gone both go. Removing an absent name does nothing.
    ASSERT_EQ(run("r = request('GET', '/echo') "
                  "r:add_header('Accept', 'text/plain') r:add_header('Accept', 'text/html') "
                  "r:add_header('X-Gone', '1') r:add_header('x-gone', '2') "
                  "r:remove_header('X-GONE') r:remove_header('Absent')"),
              "");
    send_and_wait();
    EXPECT_EQ(shown("got.body:find('\\r\\nAccept: text/plain\\r\\nAccept: text/html\\r\\n', 1, "
                    "true) ~= nil, got.body:lower():find('x-gone', 1, true), "
                    "got.body:find('\\r\\nUser-Agent: korvalin/1.00\\r\\n', 1, true) ~= nil"),
              "true nil true");
}

TEST_F(HttpClientTest, BodiesTravelByteForByteBothWays) {
    ASSERT_EQ(run("r = request('POST', '/echo') r:set_body('a\\0b\\0c')"), "");
    send_and_wait();
    // Content-Length 5 shows that the zero bytes didn't shorten the body: "a\0b\0c" is five bytes,
    // and a C string would end after one.
    EXPECT_EQ(shown("got.body:sub(-5) == 'a\\0b\\0c', got.body:find('Content-Length: 5', 1, "
                    "true) ~= nil"),
              "true true");
    ASSERT_EQ(run("r = request('GET', '/binary')"), "");
    send_and_wait();
    EXPECT_EQ(shown("#got.body, got.body == 'a\\0b\\0c'"), "5 true");
}

TEST_F(HttpClientTest, TransportFailuresGiveTheNegativeCodeAndItsName) {
    // A port nobody listens on: taken for a moment, then let go.
    u16 closed_port;
    close(listen_on_loopback(closed_port));
    // The code is the curl error number added to the lowest 32-bit integer: -2147483648 + 6 gives
    // -2147483642 for an unresolved host, + 7 a refused connection, + 1 an unsupported protocol.
    // This keeps failures apart from HTTP status codes, which are positive.
    const struct {
        std::string create;
        const char* shown;
    } cases[] = {
        {"r = Http.create_request('GET', 'http://nowhere.test/', record)",
         "-2147483642 nil COULDNT_RESOLVE_HOST 4"},
        {"r = Http.create_request('GET', 'http://127.0.0.1:" + std::to_string(closed_port) +
             "/', record)",
         "-2147483641 nil COULDNT_CONNECT 4"},
        // Over the response bound (4000 bytes here).
        {"r = request('GET', '/large')", "true nil ERROR_UNKNOWN 4"},
        // Only http and https, redirects included.
        {"r = request('GET', '/to-ftp')", "-2147483647 nil ERROR_UNKNOWN 4"},
        {"r = Http.create_request('GET', 'ftp://responder.test/file', record)",
         "-2147483647 nil ERROR_UNKNOWN 4"},
        {"r = Http.create_request('GET', 'file:///etc/hostname', record)",
         "-2147483647 nil ERROR_UNKNOWN 4"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(run(c.create), "");
        send_and_wait();
        // An expectation that starts with "true" checks just the sign of the code; the others
        // compare the exact number.
        const char* code = std::strstr(c.shown, "true") == c.shown ? "got.code < 0" : "got.code";
        EXPECT_EQ(shown(std::string(code) + ", got.body, got.error, got.count"), c.shown)
            << c.create;
    }
}

TEST_F(HttpClientTest, TlsPeersAreVerifiedEvenWithoutTheHostCheck) {
    UntrustedTlsResponder tls;
    ASSERT_EQ(run("tls = 'https://responder.test:" + std::to_string(tls.port()) + "/'"), "");
    // The URL's host is the name in the certificate, so what fails is the missing trust in its
    // signer. Switching the host check off must leave that failure in place.
    for (const char* relax : {"", "r:verify_host(false)"}) {
        ASSERT_EQ(run(std::string("r = Http.create_request('GET', tls, record) ") + relax), "");
        send_and_wait();
        // CURLE_PEER_FAILED_VERIFICATION (60).
        EXPECT_EQ(shown("got.code, got.body, got.error"), "-2147483588 nil ERROR_UNKNOWN") << relax;
    }
    EXPECT_EQ(tls.handshakes(), 0u);
}

TEST_F(HttpClientTest, RedirectsAreFollowedUnlessSwitchedOff) {
    ASSERT_EQ(run("r = request('GET', '/to-echo')"), "");
    send_and_wait();
    EXPECT_EQ(shown("got.code, got.body:match('^GET (/%l+)')"), "200 /echo");
    ASSERT_EQ(run("r:follow_redirect(false)"), "");
    send_and_wait();
    // The 302 comes back as an ordinary answer; its empty body is why the expected text ends in a
    // space.
    EXPECT_EQ(shown("got.code, got.body"), "302 ");
}

TEST_F(HttpClientTest, BusyRequestsAndWrongArgumentsRaiseErrors) {
    // r stays busy until an update runs its callback, however fast the responder is, so the cases
    // below don't depend on timing. Those that call request() get a fresh idle request, so it is
    // the argument that gets refused.
    ASSERT_EQ(run("r = request('GET', '/missing') r:send()"), "");
    const RefusalCase cases[] = {
        {"r:send()", "HttpRequest.send: the request is busy"},
        {"r:set_body('x')", "HttpRequest.set_body: the request is busy"},
        {"r:add_header('A', 'b')", "HttpRequest.add_header: the request is busy"},
        {"r:remove_header('A')", "HttpRequest.remove_header: the request is busy"},
        {"r:follow_redirect(false)", "HttpRequest.follow_redirect: the request is busy"},
        {"r:verify_host(false)", "HttpRequest.verify_host: the request is busy"},
        {"Http.create_request(1, base, record)", "Http.create_request: argument 1"},
        {"Http.create_request('GET', base, 'record')", "Http.create_request: argument 3"},
        {"HttpRequest.busy({})", "HttpRequest.busy: argument 1 must be an HttpRequest"},
        {"HttpRequest.url(Vector3Box())", "HttpRequest.url: argument 1"},
        {"request('GET', '/'):add_header('A\\r\\nB', 'c')", "HttpRequest.add_header: a header"},
        {"request('GET', '/'):add_header('A', 'b\\r\\nInjected: 1')",
         "HttpRequest.add_header: a header"},
        {"request('GET', '/'):add_header('A:', 'b')", "HttpRequest.add_header: a header"},
        {"request('GET', '/'):set_body(nil)", "HttpRequest.set_body: argument 2"},
    };
    expect_refused(cases);
    wait_for_callback();
    EXPECT_EQ(shown("calls, got.code, r:busy()"), "1 404 false");
}

TEST_F(HttpClientTest, UriEscapingCoversEveryByte) {
    // Lua's \195\169 are the bytes C3 and A9, escaped one by one. The zero byte is checked by
    // length and by comparison inside Lua, so the result needn't pass through text: a, space, b,
    // zero and c make 5.
    const ExpressionCase cases[] = {
        {"Http.uri_escape('a b&c/\\195\\169-_.~')", "a%20b%26c%2F%C3%A9-_.~"},
        {"Http.uri_escape('a\\0b')", "a%00b"},
        {"#Http.uri_unescape('a%20b%00c')", "5"},
        {"Http.uri_unescape('a%20b%00c') == 'a b\\0c'", "true"},
    };
    expect_shown(cases);
}

TEST_F(HttpClientTest, ShutdownAbortsTransfersWithoutCallbacksAndEndsTheTables) {
    ASSERT_EQ(run("held = request('GET', '/hold') held:send() idle = request('GET', '/echo')"), "");
    // Makes sure the transfer is under way, so that shutdown has something to abort.
    responder.wait_for_requests(1);
    http_shutdown();
    EXPECT_EQ(shown("calls, held:busy(), idle:busy()"), "0 false false");
    const RefusalCase cases[] = {
        {"idle:send()", "HttpRequest.send: the HTTP client has ended"},
        {"request('GET', '/echo')", "Http.create_request: the HTTP client has ended"},
        {"Http.uri_escape('a')", "Http.uri_escape: the HTTP client has ended"},
    };
    expect_refused(cases);
    // Updating and collecting old requests must still work after the end, because scripts may do
    // both while closing. The destructor calls http_shutdown() again, so a second call has to be
    // harmless too.
    EXPECT_EQ(run("Http.update() held = nil idle = nil collectgarbage()"), "");
}

// A server that answers nothing holds one transfer until its low-speed time is up; the others go
// on meanwhile, and send never waits, even with the queue full.
class HttpSilentServerTest : public HttpClientTest {
protected:
    HttpSilentServerTest() : HttpClientTest("http_low_speed_time = 1") {
        EXPECT_EQ(run("silent = '" + silent.url() + "'"), "");
    }

    // A member of the derived class, so it is gone before the base destructor stops the client;
    // transfers to it may still be pending then.
    SilentServer silent;
};

TEST_F(HttpSilentServerTest, ASilentServerTimesOutWhileOtherTransfersGoOn) {
    ASSERT_EQ(run("results = {} "
                  "function note(request, code, body, error) "
                  "  results[#results + 1] = tostring(code) .. ' ' .. tostring(error) end "
                  "hung = Http.create_request('GET', silent, note) hung:send() "
                  "answered = Http.create_request('GET', base .. '/missing', note) "
                  "answered:send()"),
              "");
    // note doesn't touch calls, so wait_for_callback() would not end here; the loop watches the
    // results instead. The hung request was sent first but must come second.
    while (shown("#results") != "2") {
        ASSERT_EQ(run("Http.update()"), "");
        std::this_thread::yield();
    }
    // CURLE_OPERATION_TIMEDOUT (28).
    EXPECT_EQ(shown("results[1], results[2]"), "404 nil -2147483620 OPERATION_TIMEDOUT");
}

// A server that never takes the connection fails the transfer after the connect timeout (the
// low-speed time is far longer, so only the connect timeout can end it).
class HttpUnreachableServerTest : public HttpClientTest {
protected:
    HttpUnreachableServerTest()
        : HttpClientTest("http_connect_timeout = 1\nhttp_low_speed_time = 600") {
        EXPECT_EQ(run("unreachable = '" + server.url() + "'"), "");
    }

    SilentServer server{SilentServer::unreachable};
};

TEST_F(HttpUnreachableServerTest, AConnectionNeverTakenTimesOut) {
    ASSERT_EQ(run("result = nil "
                  "function note(request, code, body, error) "
                  "  result = tostring(code) .. ' ' .. tostring(error) end "
                  "hung = Http.create_request('GET', unreachable, note) hung:send()"),
              "");
    while (shown("result") == "nil") {
        ASSERT_EQ(run("Http.update()"), "");
        std::this_thread::yield();
    }
    EXPECT_EQ(shown("result"), "-2147483620 OPERATION_TIMEDOUT");
}

TEST_F(HttpSilentServerTest, AFullQueueFailsTheSendAtOnce) {
    // No update runs in this loop, so none of the 32 can come back and free its place, even if one
    // has already timed out.
    ASSERT_EQ(run("held = {} "
                  "for i = 1, 32 do "
                  "  held[i] = Http.create_request('GET', silent, record) held[i]:send() "
                  "end "
                  "extra = Http.create_request('GET', base .. '/missing', record)"),
              "");
    const RefusalCase cases[] = {
        {"extra:send()", "HttpRequest.send: the request queue is full (32 requests are busy)"},
    };
    expect_refused(cases);
    // A refused send leaves the request idle, so the same object can be sent later.
    EXPECT_EQ(shown("extra:busy(), calls"), "false 0");
    // Once a request has come back its place is free again.
    wait_for_callback();
    ASSERT_EQ(run("extra:send()"), "");
}

TEST_F(HttpClientTest, ARequestQueuedWhenItsEnvironmentClosesIsFreedByTheClient) {
    // Neither request is kept in a variable, so the client alone has to keep them alive. The
    // responder takes one connection at a time, so /hold can keep /echo waiting.
    ASSERT_EQ(run("request('GET', '/hold'):send() request('GET', '/echo'):send()"), "");
    responder.wait_for_requests(1);
    // Closes the environment while the client still runs, the reverse of the destructor's order.
    environment.reset();
    // The destructor's shutdown gets both back and frees them; the allocator check follows.
}

} // namespace
} // namespace korvalin::test
