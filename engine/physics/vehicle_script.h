// The "Vehicle" script table: drive inputs, gears and engine, body motion and per-wheel state of
// the vehicles that Unit.create_vehicle hands to scripts as handles (script_handle.h).
//
// Registered last among the physics tables (physics_script_api.cpp). Functions run on the main
// thread. Failure: argument 1 that is not a live vehicle raises a Lua error naming the function;
// a wheel index outside the vehicle's wheels gives nil (getters) or does nothing (setters).
#pragma once

namespace korvalin {

class LuaEnvironment;

void register_vehicle_script_api(LuaEnvironment& environment);

} // namespace korvalin
