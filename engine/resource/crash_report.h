// The crash report file: the message that ended the process, followed at once by the run's
// system-information text, left behind for the user to send in.
//
// One global report, made during the application's init when the settings name a path and
// destroyed at shutdown, both on the main thread. While it exists every fatal error writes it
// (foundation/fatal_error.h), with its cause or its text. crash_report_write may be called from any
// thread on a fatal path; only the first call of the run writes, later ones do nothing. Nothing
// is reported: a file that cannot be written is given up quietly, as the process ends right after.
#pragma once

#include "foundation/text/string.h"

#include <atomic>

namespace korvalin {

class CrashReport {
public:
    // appended_text is not copied: the owner keeps it alive while the report exists; may be null.
    CrashReport(const char* path, const char* appended_text);

    // Replaces the file with message and the appended text; nothing after the first call.
    void write(const char* message);

private:
    const char* appended_text_;
    String path_;
    std::atomic<bool> written_{false};
};

// Makes the global report when path is neither null nor empty; otherwise no report is written.
void crash_report_create(const char* path, const char* appended_text);
// Writes the global report, when there is one.
void crash_report_write(const char* message);
void crash_report_destroy();

} // namespace korvalin
