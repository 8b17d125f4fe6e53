// Save data from text: a Lua value written as a literal becomes the serialized bytes the engine's
// Lua value reader takes, a record around them, and a save-data blob around any bytes. Also the
// "strings" resource that localizers read. For golden files and fixtures.
//
// The value text is a Lua-like literal:
//   true  false  1.5  -2  "text" (with \" \\ \n \t and \xNN escapes)
//   { a = 1, ["key with blanks"] = "x", [2] = true, "third" }  entries in the order written; an
//                                  entry without a key takes the next array index from 1
//   Vector3(x, y, z)  Vector3Box(x, y, z)  Matrix4x4(16 numbers)  Matrix4x4Box(16 numbers)
//   f32(x)                         a number in the reader-only 4-byte form
// Blanks and newlines separate tokens anywhere.
//
// Tool code: std::invalid_argument naming the offset for text that is not such a value. Pure
// functions; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvalin::data_writer {

// The serialized bytes of the value, aligned as a stream that starts at offset 0.
std::string serialized_value(const std::string& text);
// The 16-byte header {N, reserved, version, 0} and the N bytes of the value.
std::string serialized_value_record(const std::string& text, uint32_t version = 1,
                                    uint32_t reserved = 0);
// u32 CRC-32 of what follows, u32 N, u32 U, then the N bytes of the block stream of data.
std::string save_blob(const std::string& data);
// The same header, with its CRC, around any payload claiming u bytes: for blobs that pass the
// checksum but hold something else.
std::string save_blob_around(const std::string& payload, uint32_t u);

// A "strings" resource: u32 0, u32 count, count {u32 IdHash32 of the key, u32 offset of the
// NUL-terminated text}, sorted by id, then the texts.
std::string strings_resource(const std::vector<std::pair<std::string, std::string>>& texts);

} // namespace korvalin::data_writer
