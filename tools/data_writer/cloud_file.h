// Cloud files from text: a Lua value written as a literal (save_data.h) behind the cloud's inner
// header, the whole wrapped in a save-data blob behind the outer header, or left bare. The form's
// fields make the files a reader must refuse. For fixtures.
//
// Tool code: std::invalid_argument for value text that is not a value. Pure functions; safe on
// any thread.
#pragma once

#include <cstdint>
#include <string>

namespace korvalin::data_writer {

struct CloudFileForm {
    // Outer header and blob around the contents; false: the contents alone.
    bool outer = true;
    uint32_t outer_version = 1;
    uint32_t inner_version = 1;
    // The blob's CRC does not match its bytes.
    bool bad_crc = false;
    // The high half of the inner header's u64 payload size.
    uint32_t size_high = 0;
};

// The inner header {0x4053BF0E, 0x03DE678C, u64 size, version, 0} and the serialized value.
std::string cloud_contents(const std::string& value_text, const CloudFileForm& form = {});
// The file: {0x6B1CFDD4, 0xCC237B5F, outer version} and the blob of the contents, or the
// contents alone.
std::string cloud_file(const std::string& value_text, const CloudFileForm& form = {});

} // namespace korvalin::data_writer
