// EngineRunningLowered: lowers the application's engine-running flag for its scope and restores
// it afterwards, around calls into the platform services, so that a fatal exit they cause is not
// mistaken for the engine's own. Main thread only; nothing fails.
#pragma once

#include "foundation/fatal_error.h"

namespace korvalin {

class EngineRunningLowered {
public:
    EngineRunningLowered() : saved_(engine_running()) { set_engine_running(false); }
    ~EngineRunningLowered() { set_engine_running(saved_); }
    EngineRunningLowered(const EngineRunningLowered&) = delete;
    EngineRunningLowered& operator=(const EngineRunningLowered&) = delete;

private:
    bool saved_;
};

} // namespace korvalin
