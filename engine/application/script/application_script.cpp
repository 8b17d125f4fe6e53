#include "application/script/application_script.h"

#include "application/application.h"
#include "script/lua_environment.h"

namespace korvalin {

namespace {

Application* script_application = nullptr;

int application_quit(lua_State*) {
    script_application->quit();
    return 0;
}

} // namespace

void register_application_script_api(LuaEnvironment& environment, Application* application,
                                     Allocator&) {
    script_application = application;
    environment.register_function_plain("Application", "quit", application_quit);
}

} // namespace korvalin
