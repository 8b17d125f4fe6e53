// Compiled configuration data from SJSON text: the blob that BinaryConfigValue views read, in the
// engine's byte order. Resources such as "render_config" are stored this way.
//
// Tool code: std::invalid_argument with the parser's message for text that is not SJSON.
#pragma once

#include <string>

namespace korvalin::data_writer {

std::string compile_config(const std::string& sjson);

} // namespace korvalin::data_writer
