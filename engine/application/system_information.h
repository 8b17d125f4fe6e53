// The system-information report: a text describing the machine, built once at start and given to
// crash reports and scripts.
//
// Built on the main thread before any other engine thread; read from any thread afterwards.
#pragma once

namespace korvalin {

// Stands in until the report is built: the report stays empty.
void build_system_info(bool rendering);
// The report's text, or "".
const char* system_info();

} // namespace korvalin
