// LogCapture: collects every log_info message while it lives.
#pragma once

#include "foundation/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace korvalin::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    // "system: message" lines in the order they were logged.
    std::vector<std::string> lines() const;
    bool contains(const std::string& fragment) const;

private:
    static void sink(void* user, const char* system, const char* message);
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    LogSink previous_;
    void* previous_user_ = nullptr;
};

} // namespace korvalin::test
