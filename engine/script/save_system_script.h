// The SaveSystem script table: exists, auto_save, auto_load, progress and close over the save
// system (save_system.h). A request returns at once with a SaveToken, a full userdata of the
// operation's u32 id; the script polls progress until done, then closes the token. Collecting a
// token does not close its operation.
//
// progress gives a new table each call: done, error (a result code or nil) and progress (0, 0.5
// or 1); a finished load without an error adds data, the loaded value read afresh each call, or
// error "KORVALIN_UNSUPPORTED_VERSION" for a record of a later version, or
// "KORVALIN_SAVEDATA_BROKEN" for data too short for its record.
//
// Registered last of the engine tables, and only while the save system exists; without a save
// directory there is no SaveSystem table. Main thread only. A name that is not a string, a value
// the serializer has no form for, and a token that is no SaveToken raise Lua errors naming the
// function; everything that happens to the files reaches the script as the error field.
#pragma once

namespace korvalin {

class LuaEnvironment;

void register_save_system_table(LuaEnvironment& environment);

} // namespace korvalin
