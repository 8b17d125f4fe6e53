/*
 * Routes the global trace hook to the one living recorder. Two mutexes are involved: installing
 * guards which recorder is current, lock_ guards its log, and a traced call takes them in that
 * order.
 */
#include "tests/support/doubles/seam_call_recorder.h"

#include "foundation/seam_trace.h"

#include <gtest/gtest.h>

namespace korvalin::test {

namespace {

// Guards installed: a call traced on another thread may arrive while the recorder goes.
std::mutex installing;
SeamCallRecorder* installed = nullptr;

void record_call(const char* call) {
    // Held until the line is written, so the destructor waits for a call in progress, and a later
    // one finds null instead of a dead recorder.
    std::lock_guard<std::mutex> guard(installing);
    if (installed)
        installed->record(call);
}

} // namespace

SeamCallRecorder::SeamCallRecorder() {
    std::lock_guard<std::mutex> guard(installing);
    EXPECT_EQ(installed, nullptr) << "one seam call recorder at a time";
    installed = this;
    seam_trace_hook = &record_call;
}

SeamCallRecorder::~SeamCallRecorder() {
    std::lock_guard<std::mutex> guard(installing);
    seam_trace_hook = nullptr;
    installed = nullptr;
}

void SeamCallRecorder::record(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(call);
}

std::vector<std::string> SeamCallRecorder::calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

std::vector<std::string> SeamCallRecorder::take() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> taken;
    taken.swap(calls_);
    return taken;
}

} // namespace korvalin::test
