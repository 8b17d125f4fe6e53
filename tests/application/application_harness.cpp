#include "tests/application/application_harness.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/threads/thread_allocator.h"

namespace korvalin::test {

ApplicationHarness::ApplicationHarness(const Project& project, DataForm form,
                                       std::vector<std::string> options) {
    arguments_ = write_project(project, form, directory.path());
    arguments_.insert(arguments_.begin(), "korvalin");
    arguments_.insert(arguments_.end(), options.begin(), options.end());
    destroy_thread_allocator();
}

ApplicationHarness::~ApplicationHarness() {
    // A test's observer captures its locals, which are gone by now: the game's last calls go
    // unobserved (a test that watches the shutdown calls stop() itself).
    RecordingGame::observer = nullptr;
    stop();
    create_thread_allocator();
}

Application& ApplicationHarness::start() {
    argument_list_ = std::make_unique<Array<String>>(default_allocator());
    for (const std::string& argument : arguments_)
        argument_list_->push_back(String(default_allocator(), argument.c_str()));
    options_ = std::make_unique<ApplicationOptions>(*argument_list_);
    application_ = std::make_unique<Application>(*options_, &make_recording_game, machine);
    application_->init();
    return *application_;
}

void ApplicationHarness::stop() {
    application_.reset();
    options_.reset();
    argument_list_.reset();
}

} // namespace korvalin::test
