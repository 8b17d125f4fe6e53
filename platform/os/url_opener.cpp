#include "platform/os/url_opener.h"

#include <atomic>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace korvalin::os {

namespace {

bool desktop_opener(const char* url) {
    char program[] = "xdg-open";
    char* argv[] = {program, const_cast<char*>(url), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0)
        return false;
    // The opener may run as long as the browser does: reap it without holding up the caller.
    std::thread([pid] {
        int status;
        waitpid(pid, &status, 0);
    }).detach();
    return true;
}

std::atomic<UrlOpener> current_opener{desktop_opener};

} // namespace

bool open_url(const char* url) {
    return current_opener.load()(url);
}

UrlOpener set_url_opener(UrlOpener opener) {
    return current_opener.exchange(opener ? opener : desktop_opener);
}

} // namespace korvalin::os
