// CrashReportFolder: where a death test's crash reports go. Fresh for each run of the test, and the
// same in its death tests' children, which run the test body again in processes of their own and
// must write where the parent reads. A fixed name would be shared with every other run of the
// suite on the machine (ctest beside a whole-binary run, or another worktree's), whose cases remove
// it mid-case. The parent makes the folder, names it in the environment, which the children
// inherit, and removes it with everything in it when the object goes. Header-only; one per test
// body, on the test's thread.
#pragma once

#include "tests/support/temp_directory.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace korvalin::test {

class CrashReportFolder {
public:
    CrashReportFolder() {
        if (const char* inherited = std::getenv(variable)) {
            path_ = inherited;
            return;
        }
        owned_.emplace();
        path_ = owned_->path();
        setenv(variable, path_.c_str(), 1);
    }
    ~CrashReportFolder() {
        if (owned_)
            unsetenv(variable);
    }
    CrashReportFolder(const CrashReportFolder&) = delete;
    CrashReportFolder& operator=(const CrashReportFolder&) = delete;

    const std::string& path() const { return path_; }
    // A path in a folder of the case's own, which the report makes.
    std::string report(const std::string& name) const { return path_ + "/" + name + "/crash.txt"; }

private:
    static constexpr const char* variable = "KORVALIN_TEST_CRASH_REPORTS";
    std::optional<TempDirectory> owned_;
    std::string path_;
};

} // namespace korvalin::test
