/*
 * Parses SJSON into a value tree and flattens the tree into a binary blob, returned as a string.
 */
#include "tools/data_writer/config_writer.h"

#include "foundation/config/binary_config.h"
#include "foundation/config/sjson_reader.h"
#include "foundation/memory/memory_globals.h"

#include <stdexcept>

namespace korvalin::data_writer {

std::string compile_config(const std::string& sjson) {
    ConfigValue tree(default_allocator());
    SjsonReport report;
    // A true result means failure; the report then holds the message.
    if (sjson_parse(TextRange{sjson.c_str(), u32(sjson.size())}, tree, report))
        throw std::invalid_argument(report.text);
    BinaryConfigBlob blob = write_binary_config(default_allocator(), tree, false);
    if (!blob.data)
        throw std::invalid_argument("out of memory compiling a configuration");
    // The bytes are copied out before the blob's memory is given back.
    std::string bytes(static_cast<const char*>(blob.data), blob.size);
    default_allocator().deallocate(blob.data);
    return bytes;
}

} // namespace korvalin::data_writer
