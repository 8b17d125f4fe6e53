// The "network_config" resource from text (the engine's network/network_config.h reads it). One
// statement a line (statements.h); names become IdHash32 ids, and a name written "#" and 8
// hexadecimal digits is that id itself. Object types and messages are written sorted by id; an
// object type's fields are packed in the order given, its defaults form its block of the default
// values, and its field map lists every field.
//
//   session_mode N                 0 when absent
//   reliable_buffer_size N         bytes of each endpoint's reliable queue, 65536 when absent
//   receive_buffer_size N          bytes of each endpoint's receive store, 262144 when absent:
//                                  well above the reliable queue, which heavy loss can fill
//   type NAME KIND [bits=N] [min=V] [max=V] [element=TYPE] [max_size=N] [tolerance=V]
//        [snap_threshold=V] [interpolated]
//                                  KIND: bool, int, float, vector3, quaternion, string,
//                                  resource_id, uint64, array; min is an integer for int
//   object NAME [priority=V] [update_rate=V]
//   field NAME TYPE [VALUE...]     a field of the last object type and its default: true or false;
//                                  a number; x y z; x y z w (0 0 0 1 when absent); a resource name;
//                                  hexadecimal digits; an array's elements one after the other
//   message NAME [reliable] [session_only] [priority=V] [TYPE...]
//                                  TYPE: the argument types in order
//   aux_words N...  aux_bytes HEX  the words and bytes the engine loads and leaves alone
//   byte_order little|big          the byte order of every field (little when absent)
//
// For damaged data in tests, values the writer otherwise works out may be given as they are to
// be written, unchecked: "version N" (31 when absent); a KIND or TYPE as a whole number (a kind,
// or an index into the types); "storage_size=N" and "default_offset=N" on an object; "offset=N"
// on a field; "keep_order", after which object types and messages are written in the order given,
// duplicates included.
//
// Tool code: std::invalid_argument naming the line for text that cannot be written, a type named
// before it is declared, and a name declared twice (unless keep_order).
#pragma once

#include <string>

namespace korvalin::data_writer {

std::string write_network_config(const std::string& text);

} // namespace korvalin::data_writer
