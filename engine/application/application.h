// Application: the one object that brings every engine service up, runs the frame loop and takes
// the services down again.
//
// Created, run and destroyed by the run on the main thread; it keeps a pointer to the options
// record, which outlives it.
#pragma once

#include "application/application_options.h"

namespace korvalin {

// Stands in until start-up and the frame loop are built: init brings nothing up and the first
// frame asks to quit.
class Application {
public:
    explicit Application(ApplicationOptions& options) : options_(options) {}

    // init once, then frame until it returns false.
    void run();
    void init();
    bool frame();

private:
    ApplicationOptions& options_;
};

} // namespace korvalin
