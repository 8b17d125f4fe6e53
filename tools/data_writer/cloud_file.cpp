/*
 * Builds a cloud file from the inside out: the value is serialized first, since its length goes
 * into the inner header, and the finished contents are then packed into the blob behind the outer
 * header.
 */
#include "tools/data_writer/cloud_file.h"

#include "tools/data_writer/save_data.h"

#include <cstring>

namespace korvalin::data_writer {

namespace {

void put(std::string& out, uint32_t value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

} // namespace

std::string cloud_contents(const std::string& value_text, const CloudFileForm& form) {
    std::string value = serialized_value(value_text);
    std::string out;
    put(out, 0x4053BF0E);
    put(out, 0x03DE678C);
    put(out, uint32_t(value.size()));
    // Upper half of the u64 size: a size_high of 1 claims 4 GiB more than follows.
    put(out, form.size_high);
    put(out, form.inner_version);
    put(out, 0);
    return out + value;
}

std::string cloud_file(const std::string& value_text, const CloudFileForm& form) {
    std::string contents = cloud_contents(value_text, form);
    if (!form.outer)
        return contents;
    std::string blob = save_blob(contents);
    // XOR with a non-zero constant changes the byte whatever it was.
    if (form.bad_crc)
        blob[0] = char(blob[0] ^ 0x5A);
    std::string out;
    put(out, 0x6B1CFDD4);
    put(out, 0xCC237B5F);
    put(out, form.outer_version);
    return out + blob;
}

} // namespace korvalin::data_writer
