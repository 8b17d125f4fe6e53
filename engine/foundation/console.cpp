#include "foundation/console.h"

namespace korvalin {

void create_console() {}
void destroy_console() {}

} // namespace korvalin
