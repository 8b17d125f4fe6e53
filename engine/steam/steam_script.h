// The Steam script table: the user's id, name and language, the connection, the app id and
// country, low violence, the DLC installations and the overlay's web page. Steam ids travel as
// lower-case hexadecimal text without leading zeros.
//
// Steam.language () -> code, name: the lower-cased language name the services report with its
// code; a name the table lacks is logged ("Failed to find language code for: %s") and gives "en"
// alone. Steam.user_name ([id text]) -> the persona name of that id, or of the user.
// Steam.install_event () -> the app id of the oldest installation not yet taken, or nil.
//
// Registered once per environment on the main thread, where every call runs; with no Steam
// object the table is made empty. The functions hold the object registered: the script must not
// call them after the services' shutdown. A wrong argument raises a Lua error naming the
// function.
#pragma once

namespace korvalin {

class LuaEnvironment;
class Steam;

void register_steam_table(LuaEnvironment& environment, Steam* steam);

} // namespace korvalin
