#include "resource/crash_report.h"

#include "foundation/fatal_error.h"
#include "foundation/memory/memory_globals.h"
#include "platform/os/file_output.h"

#include <cstring>

namespace korvalin {

namespace {
CrashReport* crash_report = nullptr;
} // namespace

CrashReport::CrashReport(const char* path, const char* appended_text)
    : appended_text_(appended_text), path_(default_allocator(), path) {}

// Written through the platform's whole-file calls rather than a file system and an output
// archive: those need a stream buffer, a handle count and path copies from temporary memory, and
// on a fatal path a request that fails would lose the report without a trace.
void CrashReport::write(const char* message) {
    // Two threads may reach fatal paths at once: one of them writes.
    if (written_.exchange(true))
        return;
    os::create_parent_directories(path_.c_str());
    os::FilePiece pieces[2] = {{message, std::strlen(message)}, {nullptr, 0}};
    if (appended_text_)
        pieces[1] = {appended_text_, std::strlen(appended_text_)};
    os::write_new_file(path_.c_str(), pieces, 2);
}

void crash_report_create(const char* path, const char* appended_text) {
    if (!path || !path[0])
        return;
    crash_report_destroy();
    crash_report = make_object<CrashReport>(static_allocator(), path, appended_text);
    set_fatal_error_report(crash_report_write);
}

void crash_report_write(const char* message) {
    if (crash_report)
        crash_report->write(message);
}

void crash_report_destroy() {
    set_fatal_error_report(nullptr);
    delete_object(static_allocator(), crash_report);
    crash_report = nullptr;
}

} // namespace korvalin
