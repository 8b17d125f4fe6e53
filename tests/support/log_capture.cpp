/*
 * Installs itself as the log sink while it lives, then restores the displaced sink with its user
 * pointer, so nested captures must end in reverse order.
 */
#include "tests/support/log_capture.h"

namespace korvalin::test {

LogCapture::LogCapture() {
    previous_ = set_log_sink(sink, this, &previous_user_);
}

LogCapture::~LogCapture() {
    set_log_sink(previous_, previous_user_);
}

void LogCapture::sink(void* user, const char* system, const char* message) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->lines_.push_back(std::string(system) + ": " + message);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
}

// Searches a copy, so the mutex is not held during the search.
bool LogCapture::contains(const std::string& fragment) const {
    for (const std::string& line : lines())
        if (line.find(fragment) != std::string::npos)
            return true;
    return false;
}

} // namespace korvalin::test
