// ScriptGame: the game that hands everything to the Lua boot script the settings name in
// "boot_script". The boot registers the engine's script tables into the game's one Lua
// environment, requires the boot script and calls its global "init"; each frame runs the platform
// callbacks, one collector step and the global "update" with the game step, then "render"; the
// destructor calls "shutdown" and closes the state.
//
// Made by create_script_game from the Application's allocator, destroyed first at shutdown; main
// thread only. Every script error, in the boot script's loading or in any of the four globals,
// ends the process: the error text is logged under "Lua" and written to the crash report, then
// the fatal path shows "The application must exit immediately." (exit code 1). A missing or
// non-text "boot_script" ends it through the fatal path too, naming the settings file and the key
// as the application's own start-up check does.
#pragma once

#include "application/game.h"
#include "foundation/config/binary_config.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/mutex.h"
#include "script/lua_environment.h"

namespace korvalin {

class ResourceManager;
class ThreadRegistry;
struct ApplicationOptions;

// What the game takes from the application: the environment finds its "lua" resources through
// the manager and reads its sizes and "boot_script" from the settings root; the platform services
// start with the registry, the settings and the options, whose settings file name a missing
// "boot_script" names. None is owned; all outlive the game.
struct ScriptGameServices {
    ResourceManager* resources = nullptr;
    BinaryConfigValue settings;
    ThreadRegistry* thread_registry = nullptr;
    const ApplicationOptions* options = nullptr;
};

class ScriptGame final : public Game {
public:
    explicit ScriptGame(Application& application);
    // application may be null where no engine table needs it (tests).
    ScriptGame(Application* application, const ScriptGameServices& services);
    ~ScriptGame() override;
    ScriptGame(const ScriptGame&) = delete;
    ScriptGame& operator=(const ScriptGame&) = delete;

    void setup() override;
    void init() override;
    void update(f32 dt) override;
    void render() override;
    // Only noted: the frame loop ends through Application::quit.
    void request_exit() override { exit_requested_ = true; }
    bool exit_requested() const { return exit_requested_; }

    LuaEnvironment& environment() { return environment_; }

private:
    ProxyAllocator zantrope_script_; // the game's own script extensions
    ProxyAllocator mygame_;
    ProxyAllocator script_; // the engine's and the platform services' script tables
    Application* application_;
    ScriptGameServices services_;
    LuaEnvironment environment_;
    Mutex lock_;
    bool exit_requested_ = false;
    // The script's "shutdown" and the tables' shutdown run only for a game that booted.
    bool booted_ = false;
};

// The error callback of the game's environment: logs the text on top of the window's stack,
// writes the crash report and ends the process through the fatal path. Never returns.
[[noreturn]] void script_error_handler(LuaStack* error_window, u64 user);

// The game factory the run hands to the Application: a ScriptGame from allocator.
Game* create_script_game(Allocator& allocator, Application& application);

} // namespace korvalin
