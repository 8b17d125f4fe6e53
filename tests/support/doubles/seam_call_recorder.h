// SeamCallRecorder: while it lives, the calls into the stand-in subsystems land in one ordered
// log ("RenderInterface::begin_frame", "steam_update", ...), so that a test can check the order
// in which the application brings its services up, runs a frame and takes them down. A test's own
// doubles (a game, a plug-in) add their calls to the same log with record.
//
// One recorder at a time; make it before the code under test starts and let it go after that
// code has stopped. The log may be written from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace korvalin::test {

class SeamCallRecorder {
public:
    SeamCallRecorder();
    ~SeamCallRecorder();
    SeamCallRecorder(const SeamCallRecorder&) = delete;
    SeamCallRecorder& operator=(const SeamCallRecorder&) = delete;

    void record(const std::string& call);
    std::vector<std::string> calls() const;
    // The calls so far, which are then forgotten.
    std::vector<std::string> take();

private:
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

} // namespace korvalin::test
