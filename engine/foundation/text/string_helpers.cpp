/*
 * Walks C strings byte by byte and hands results back as Strings, in caller buffers or in arrays.
 * Every reader of UTF-8 goes through decode_utf8, which returns 0 at the NUL, so the pass that
 * counts units and the pass that writes them agree on the size of the output. In the other
 * direction the caller sizes the buffer with utf8_size_of_utf16, then utf16_to_utf8 fills it
 * through utf8_encode. No state is kept between calls, and a failed allocation is noticed by
 * comparing sizes or testing for null.
 */
#include "foundation/text/string_helpers.h"

#include "platform/os/process.h"

#include <cstring>

namespace korvalin {

namespace {

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// Plain range tests, independent of the locale: the bytes of a multi-byte UTF-8 sequence fall
// outside A to Z and pass unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}
char upper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Index of the last separator in the first n bytes, or -1.
i32 last_separator(const char* text, u32 n) {
    // The index is signed so that the countdown can pass 0 and end; with n = 0 it starts at -1 and
    // the loop never runs.
    for (i32 i = i32(n) - 1; i >= 0; --i) {
        if (is_separator(text[i]))
            return i;
    }
    return -1;
}

i32 last_backslash(const char* text, u32 n) {
    for (i32 i = i32(n) - 1; i >= 0; --i) {
        if (text[i] == '\\')
            return i;
    }
    return -1;
}

// What a byte that starts no sequence, or a sequence cut short by the end of the text, yields.
constexpr u32 replacement_character = 0xFFFD;

// Decodes the sequence at text: its length follows from the lead byte alone, and the further
// bytes give 6 bits each without being checked, except that the terminating NUL is never read
// past. Returns the bytes consumed, 0 at the end of the text.
u32 decode_utf8(const char* text, u32& code_point) {
    u8 lead = u8(text[0]);
    if (lead == 0)
        return 0;
    u32 length;
    u32 value;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        // A stray continuation byte or a lead from 0xF8 up uses one byte, so decoding resumes at
        // the very next one.
        code_point = replacement_character;
        return 1;
    }
    for (u32 i = 1; i < length; ++i) {
        u8 next = u8(text[i]);
        if (next == 0) {
            code_point = replacement_character;
            return i; // the NUL ends the text at the next call
        }
        // For C3 A9 the lead gives 3, then (3 << 6) | 0x29 = 0xE9.
        value = (value << 6) | (next & 0x3F);
    }
    code_point = value;
    return length;
}

// Counts a replacement character like any other sequence, which is what the conversions write for
// it. Buffers are sized from this count plus one for the terminator.
u32 count_utf8_sequences(const char* text) {
    u32 count = 0;
    u32 code_point;
    while (u32 length = decode_utf8(text, code_point)) {
        text += length;
        ++count;
    }
    return count;
}

} // namespace

void path_to_backslashes(char* text) {
    for (; *text; ++text) {
        if (*text == '/')
            *text = '\\';
    }
}

String path_directory(const char* path, Allocator& allocator) {
    i32 last = last_separator(path, u32(std::strlen(path)));
    return last > 0 ? String(allocator, path, u32(last)) : String(allocator);
}

String path_extension(const char* name, Allocator& allocator) {
    const char* dot = std::strrchr(name, '.');
    if (!dot || dot == name)
        return String(allocator);
    String extension(allocator, dot + 1);
    // A String that got no memory has size 0 and no NUL of its own for string_to_lower to stop at.
    if (extension.size() != 0)
        string_to_lower(extension.data());
    return extension;
}

String path_join(const char* directory, const char* name, Allocator& allocator) {
    String joined(allocator, directory);
    // Also added to the expected length below, where true counts as 1. A directory that already
    // ends in a separator still gets another, unless it is exactly "\".
    bool separated = directory[0] != 0 && name[0] != 0 && std::strcmp(directory, "\\") != 0;
    if (separated)
        joined.push_back('\\');
    joined.append(name);
    // A part that could not be added (a later, smaller request may still succeed) would leave
    // another path than the one asked for, perhaps one that exists.
    if (joined.length() != std::strlen(directory) + separated + std::strlen(name))
        joined.bytes().clear();
    return joined;
}

// names and out must be different arrays: push_back may move the elements the loop is walking.
void path_join_all(const char* directory, const Array<String>& names, Array<String>& out) {
    for (const String& name : names) {
        // Built on the output's allocator, then copied into the output.
        String joined = path_join(directory, name.c_str(), out.allocator());
        out.push_back(joined);
    }
}

void path_split(const char* path, Array<String>& out) {
    out.clear();
    u32 n = u32(std::strlen(path));
    // Takes components off the end, inserting each at index 0 to restore their order. For a\b/c, n
    // goes 5, 3, 1, 0 and the pieces come as c, b, a.
    while (n > 0) {
        if (n > 2 && path[0] == '\\' && last_backslash(path, n) == 1) {
            insert_string(out, 0, path, n); // a server prefix such as \\name stays whole
            break;
        }
        i32 last = last_separator(path, n);
        u32 start = u32(last + 1);
        insert_string(out, 0, path + start, n - start);
        n = last < 0 ? 0 : u32(last);
    }
    // The loop drops the separator at index 0, so a leading backslash is put back as its own
    // component. A leading forward slash is not: /a gives just a.
    if (path[0] == '\\')
        insert_string(out, 0, "\\", 1);
}

i32 string_find(const char* text, const char* pattern) {
    const char* found = std::strstr(text, pattern);
    return found ? i32(found - text) : -1;
}

i32 string_find_last(const char* text, const char* pattern) {
    u32 text_length = u32(std::strlen(text));
    u32 pattern_length = u32(std::strlen(pattern));
    // Without this test the unsigned subtraction below would wrap for a pattern longer than the
    // text.
    if (pattern_length > text_length)
        return -1;
    // Starts at the last place the pattern fits: for "ab" in "abab" that is 4 - 2 = 2, a match at
    // once.
    for (i32 i = i32(text_length - pattern_length); i >= 0; --i) {
        if (std::memcmp(text + i, pattern, pattern_length) == 0)
            return i;
    }
    return -1;
}

bool string_starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool string_ends_with(const char* text, const char* suffix) {
    size_t text_length = std::strlen(text), suffix_length = std::strlen(suffix);
    // The length test must come first, or the comparison would start before the text.
    return text_length >= suffix_length &&
           std::memcmp(text + text_length - suffix_length, suffix, suffix_length) == 0;
}

bool string_has_only_chars(const char* text, const char* set) {
    // strspn gives the index of the first byte outside set, which is the NUL when there is no such
    // byte.
    return text[std::strspn(text, set)] == 0;
}

void string_to_lower(char* text) {
    for (; *text; ++text)
        *text = lower(*text);
}

void string_to_upper(char* text) {
    for (; *text; ++text)
        *text = upper(*text);
}

char* string_duplicate(const char* text, Allocator& allocator) {
    u64 size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(allocator.allocate(size, 4).pointer);
    if (copy)
        std::memcpy(copy, text, size);
    return copy;
}

void string_copy_bounded(char* destination, const char* source, u32 n) {
    if (n == 0)
        return;
    // strncpy fills the remainder with zeros, so after a shorter source the last byte is already 0
    // and nothing is cut. The two ranges must not overlap.
    std::strncpy(destination, source, n);
    // The last byte gives way to the NUL, and with it every byte of the sequence it belongs to.
    u32 end = n - 1;
    // Copying 61 C3 A9 with n = 3 leaves A9 last; the walk back stops at the lead C3, index 1, and
    // the NUL goes there, leaving just 61.
    if (u8(destination[end]) >= 0x80) {
        u32 i = end;
        while (i > 0 && (u8(destination[i]) & 0xC0) == 0x80)
            --i;
        u8 first = u8(destination[i]);
        // Continuation bytes behind a plain byte have no lead: only they go.
        end = (first & 0xC0) == 0xC0 || (first & 0xC0) == 0x80 ? i : i + 1;
    }
    destination[end] = 0;
}

void string_append_bounded(char* destination, const char* source, u32 buffer_size) {
    u32 length = u32(strnlen(destination, buffer_size));
    // No NUL within buffer_size bytes means there is no end to append at, so the buffer stays
    // untouched.
    if (length >= buffer_size)
        return;
    string_copy_bounded(destination + length, source, buffer_size - length);
}

String substring(const char* text, u32 start, u32 count, Allocator& allocator) {
    u32 length = u32(std::strlen(text));
    // start is clamped first so that length - start cannot wrap, and comparing count with that
    // difference avoids overflow in start + count. From "hello", start 3 and count 9 give "lo".
    if (start > length)
        start = length;
    if (count > length - start)
        count = length - start;
    return String(allocator, text + start, count);
}

String string_trim(const char* text, Allocator& allocator) {
    u32 start = 0, end = u32(std::strlen(text));
    while (start < end && is_blank(text[start]))
        ++start;
    // Bounded by start, so a text of blanks alone ends with start == end and gives an empty
    // String.
    while (end > start && is_blank(text[end - 1]))
        --end;
    return String(allocator, text + start, end - start);
}

void string_split_first(const char* text, const char* separator, String& head, String& rest) {
    const char* found = std::strstr(text, separator);
    if (!found) {
        head.assign(text);
        rest.assign("", 0);
        return;
    }
    // With a non-empty separator, text may lie in head itself: the shorter head fits without
    // growth and its NUL lands no later than the separator, so the bytes rest is read from are
    // still intact.
    head.assign(text, u32(found - text));
    rest.assign(found + std::strlen(separator));
}

void string_split(const char* text, const char* separator, Array<String>& out) {
    u32 separator_length = u32(std::strlen(separator));
    const char* piece = text;
    for (;;) {
        const char* found = std::strstr(piece, separator);
        u32 length = found ? u32(found - piece) : u32(std::strlen(piece));
        // Also ends the call for an empty separator, which strstr finds at once at length 0; the
        // loop would otherwise never advance.
        if (length == 0)
            return;
        push_back_string(out, piece, length);
        if (!found)
            return;
        piece = found + separator_length;
        if (*piece == 0)
            return;
    }
}

char* utf8_encode(u32 code_point, char* out) {
    // Writes no NUL. 0xE9 takes the second branch: 0xC0 | 3 = C3, then 0x80 | 0x29 = A9. Surrogate
    // values are encoded like other 3-byte code points, which utf16_to_utf8 relies on.
    if (code_point < 0x80) {
        *out++ = char(code_point);
    } else if (code_point < 0x800) {
        *out++ = char(0xC0 | (code_point >> 6));
        *out++ = char(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        *out++ = char(0xE0 | (code_point >> 12));
        *out++ = char(0x80 | ((code_point >> 6) & 0x3F));
        *out++ = char(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x110000) {
        *out++ = char(0xF0 | (code_point >> 18));
        *out++ = char(0x80 | ((code_point >> 12) & 0x3F));
        *out++ = char(0x80 | ((code_point >> 6) & 0x3F));
        *out++ = char(0x80 | (code_point & 0x3F));
    }
    return out;
}

void utf8_to_utf16(const char* text, char16_t* out) {
    u32 code_point;
    while (u32 length = decode_utf8(text, code_point)) {
        text += length;
        *out++ = char16_t(code_point & 0xFFFF);
    }
    *out = 0;
}

char16_t* utf8_to_utf16_alloc(const char* text, Allocator& allocator) {
    // Widened to 64 bits before the addition, so neither it nor the doubling into bytes can wrap.
    u64 units = u64(count_utf8_sequences(text)) + 1;
    auto* out = static_cast<char16_t*>(allocator.allocate(units * 2, 4).pointer);
    if (out)
        utf8_to_utf16(text, out);
    return out;
}

void utf8_to_utf16_array(const char* text, Array<char16_t>& out) {
    u32 units = count_utf8_sequences(text) + 1;
    out.resize(units);
    // A failed resize leaves too little room for the conversion, so out ends with size 0, without
    // even a terminator.
    if (out.size() != units) {
        out.clear();
        return;
    }
    utf8_to_utf16(text, out.data());
}

// Appends after what out already holds and adds no terminating 0, unlike utf8_to_utf16_array. Code
// points above 0xFFFF are kept whole.
void utf8_to_code_points(const char* text, Array<u32>& out) {
    u32 code_point;
    while (u32 length = decode_utf8(text, code_point)) {
        text += length;
        out.push_back(code_point);
    }
}

u32 utf8_size_of_utf16(const char16_t* text) {
    u32 size = 1;
    // These limits must match the branches of utf8_encode, or utf16_to_utf8 would overrun a buffer
    // sized here. One unit never needs 4 bytes.
    for (; *text; ++text)
        size += *text < 0x80 ? 1 : *text < 0x800 ? 2 : 3;
    return size;
}

void utf16_to_utf8(const char16_t* text, char* out) {
    for (; *text; ++text)
        out = utf8_encode(*text, out);
    *out = 0;
}

// Argument 0 lands at index 0 only when out was empty before the call.
void command_line_arguments(Array<String>& out) {
    for (const std::string& argument : os::process_command_line())
        push_back_string(out, argument.c_str(), u32(argument.size()));
}

} // namespace korvalin
