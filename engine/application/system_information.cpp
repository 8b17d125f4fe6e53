#include "application/system_information.h"

namespace korvalin {

void build_system_info(bool) {}
const char* system_info() { return ""; }

} // namespace korvalin
