#include "application/application.h"

namespace korvalin {

void Application::run() {
    init();
    while (frame()) {
    }
}

void Application::init() {}

bool Application::frame() { return false; }

} // namespace korvalin
