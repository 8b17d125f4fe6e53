// The `Cloud` script table over the user's cloud files, and the `CloudToken` values its requests
// return (4 bytes: the request's id; dropping a token closes nothing, Cloud.close does).
//
// Registered by register_steam_script_api on the main thread, always; without a cloud object
// (null) every request returns token 0, whose progress is nil, and Cloud.enabled is false. The
// cloud must outlive the script state. Failure: a request's failure is the text its progress
// reports; arguments of the wrong kind raise Lua errors.
#pragma once

namespace korvalin {

class LuaEnvironment;
class SteamCloud;

void register_cloud_script_api(LuaEnvironment& environment, SteamCloud* cloud);

} // namespace korvalin
