// The DLC script table: scan_for_dlc starts a scan of the downloadable-content descriptors,
// scan_done tells whether it has ended, scan_result gives the packs found as an array of
// {name = ..., package = ...} tables in the order of the folder listing.
//
// Registered once per environment on the main thread; the functions work on the program's
// DlcList instance (resource/dlc_list.h). Without one there is nothing to scan: scan_for_dlc does
// nothing, scan_done is true and scan_result is empty. Nothing fails.
#pragma once

namespace korvalin {

class LuaEnvironment;

void register_dlc_script_api(LuaEnvironment& environment);

} // namespace korvalin
