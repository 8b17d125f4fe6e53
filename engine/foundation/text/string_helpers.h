// Free functions over C strings, Strings and arrays of Strings: paths, searching, case, trimming
// and splitting, bounded copies that never cut a UTF-8 sequence, the conversions between UTF-8
// and UTF-16, and the command line.
//
// Callers own every output; String results are built on the allocator passed in and outputs grow
// on their own allocators. Callable from any thread. Nothing reports an error: absence is -1,
// false or an empty String, and a result that could not be allocated is empty (or null).
//
// Paths use the backslash; the forward slash is accepted as a separator where paths are taken
// apart. UTF-16 conversions work one 16-bit unit per UTF-8 sequence in both directions: a code
// point above 0xFFFF keeps only its low 16 bits, and a surrogate pair travels as two 3-byte
// sequences and comes back as the same pair.
#pragma once

#include "foundation/text/string.h"

namespace korvalin {

// Paths.
void path_to_backslashes(char* text);
// The text before the last separator; empty when there is none or it is the first character.
String path_directory(const char* path, Allocator& allocator);
// The text after the last '.' (not stopped by separators), lower-cased; empty when the only '.'
// is the first character or there is none.
String path_extension(const char* name, Allocator& allocator);
// directory \ name, without the separator when either is empty or directory is exactly "\".
String path_join(const char* directory, const char* name, Allocator& allocator);
void path_join_all(const char* directory, const Array<String>& names, Array<String>& out);
// Replaces out with the components in order: a\b/c gives a, b, c; \a gives \, a; a server prefix
// \\srv stays one component; a trailing separator gives a last empty component.
void path_split(const char* path, Array<String>& out);

// Searching and comparing, byte-wise and case-sensitive.
i32 string_find(const char* text, const char* pattern);      // 0 for the empty pattern
i32 string_find_last(const char* text, const char* pattern); // the length for the empty pattern
bool string_starts_with(const char* text, const char* prefix);
bool string_ends_with(const char* text, const char* suffix);
// True when every byte of text occurs in set (always for the empty text).
bool string_has_only_chars(const char* text, const char* set);

// Changing and copying. Case changes touch ASCII letters only.
void string_to_lower(char* text);
void string_to_upper(char* text);
// A copy in a block of length + 1 bytes from allocator, which the caller frees; null without
// memory.
char* string_duplicate(const char* text, Allocator& allocator);
// Copies at most n - 1 bytes and a NUL, dropping a UTF-8 sequence the limit would cut. n = 0
// writes nothing.
void string_copy_bounded(char* destination, const char* source, u32 n);
// Appends by the same rule into a buffer of buffer_size bytes holding a text already.
void string_append_bounded(char* destination, const char* source, u32 buffer_size);
// count bytes from start, both clamped to the text.
String substring(const char* text, u32 start, u32 count, Allocator& allocator);
// Without leading and trailing blanks, tabs, carriage returns and line feeds.
String string_trim(const char* text, Allocator& allocator);
// head: the text before the first separator; rest: the text after it. Without a separator, head
// is the whole text and rest is empty.
void string_split_first(const char* text, const char* separator, String& head, String& rest);
// Appends the pieces between separators to out. An empty piece ends the split: a||b gives only a,
// and |a gives nothing.
void string_split(const char* text, const char* separator, Array<String>& out);

// Text encodings.
// Writes 1 to 4 bytes (nothing from 0x110000 up) and returns the pointer after them.
char* utf8_encode(u32 code_point, char* out);
// out must hold one unit per UTF-8 sequence plus the terminating 0.
void utf8_to_utf16(const char* text, char16_t* out);
// Freed by the caller through allocator; null without memory.
char16_t* utf8_to_utf16_alloc(const char* text, Allocator& allocator);
// Replaces out with the units and the terminating 0 (counted in its size).
void utf8_to_utf16_array(const char* text, Array<char16_t>& out);
void utf8_to_code_points(const char* text, Array<u32>& out);
// Bytes of the UTF-8 form, NUL included.
u32 utf8_size_of_utf16(const char16_t* text);
// out must hold utf8_size_of_utf16(text) bytes.
void utf16_to_utf8(const char16_t* text, char* out);

// Appends every argument of the process command line as UTF-8, argument 0 being the program as
// it was started.
void command_line_arguments(Array<String>& out);

} // namespace korvalin
