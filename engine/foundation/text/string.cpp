#include "foundation/text/string.h"

#include "foundation/text/float_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace korvalin {

namespace {

bool inside(const PodArray<char>& bytes, const void* pointer) {
    uintptr_t at = uintptr_t(pointer), start = uintptr_t(bytes.data());
    return bytes.data() && at >= start && at < start + bytes.capacity();
}

// Moves bytes to a block of the given capacity (at least their size); false when the allocator
// has no memory. A source that lies in the old block is pointed at the same bytes in the new one,
// since the growth frees the old block.
bool move_bytes(PodArray<char>& bytes, u32 capacity, const char** source) {
    bool moves = source && inside(bytes, *source);
    uintptr_t offset = moves ? uintptr_t(*source) - uintptr_t(bytes.data()) : 0;
    bytes.set_capacity(capacity);
    if (bytes.capacity() != capacity)
        return false;
    if (moves)
        *source = bytes.data() + offset;
    return true;
}

// Grows bytes to hold needed bytes by the Array rule.
bool reserve_bytes(PodArray<char>& bytes, u32 needed, const char** source = nullptr) {
    if (needed <= bytes.capacity())
        return true;
    u32 capacity = bytes.capacity();
    return move_bytes(bytes, std::max(needed, array_detail::next_capacity(capacity)), source);
}

// Past this capacity a builder doubles instead of following the Array rule. Each growth copies
// everything written so far, and a long text (a whole document being written) would otherwise
// be copied about twice over on its way to its size; doubling copies it about once.
constexpr u32 builder_doubling_capacity = 1u << 16;

// Grows a builder's bytes to hold needed bytes, doubling when large; when the doubled block
// cannot be had, to exactly what is needed, so that tight memory costs speed, never text.
bool reserve_builder_bytes(PodArray<char>& bytes, u32 needed, const char** source = nullptr) {
    u32 capacity = bytes.capacity();
    if (needed <= capacity || capacity < builder_doubling_capacity)
        return reserve_bytes(bytes, needed, source);
    u64 doubled = std::min<u64>(std::max<u64>(u64(capacity) * 2, needed), ~u32(0));
    return move_bytes(bytes, u32(doubled), source) || move_bytes(bytes, needed, source);
}

} // namespace

String::String(Allocator& allocator) : bytes_(allocator) {
    bytes_.set_capacity(4);
    if (bytes_.resize(1))
        bytes_[0] = 0;
}

String::String(Allocator& allocator, const char* text)
    : String(allocator, text, u32(std::strlen(text))) {}

String::String(Allocator& allocator, const char* text, u32 length) : bytes_(allocator) {
    bytes_.set_capacity(length + 1 < 4 ? 4 : length + 1);
    if (bytes_.resize(length + 1)) {
        std::memcpy(bytes_.data(), text, length);
        bytes_[length] = 0;
    }
}

void String::assign(const char* text) {
    assign(text, u32(std::strlen(text)));
}

void String::assign(const char* text, u32 length) {
    if (!reserve_bytes(bytes_, length + 1))
        return;
    // text may point into this string: move, not copy.
    std::memmove(bytes_.data(), text, length);
    bytes_.resize(length + 1);
    bytes_[length] = 0;
}

void String::assign_string(const String& other) {
    if (this != &other)
        assign(other.c_str(), other.length());
}

void String::append(const char* text) {
    u32 n = u32(std::strlen(text));
    u32 old_length = length();
    if (!reserve_bytes(bytes_, old_length + n + 1, &text))
        return;
    std::memmove(bytes_.data() + old_length, text, n);
    bytes_.resize(old_length + n + 1);
    bytes_[old_length + n] = 0;
}

void String::append_n(const char* text, u32 n) {
    u32 old_size = bytes_.size() ? bytes_.size() : 1;
    u32 copied = u32(strnlen(text, n)); // measured before the copy can overwrite it
    if (!reserve_bytes(bytes_, old_size + n, &text))
        return;
    bytes_.resize(old_size + n);
    bytes_[old_size + n - 1] = 0;
    std::memmove(bytes_.data() + old_size - 1, text, copied);
    bytes_[old_size - 1 + copied] = 0;
}

void String::push_back(char c) {
    u32 old_length = length();
    if (!reserve_bytes(bytes_, old_length + 2))
        return;
    bytes_.resize(old_length + 2);
    bytes_[old_length] = c;
    bytes_[old_length + 1] = 0;
}

bool String::operator==(const char* text) const {
    return std::strcmp(c_str(), text) == 0;
}

bool StringBuilder::reserve(u32 needed) {
    return reserve_builder_bytes(bytes_, needed);
}

void StringBuilder::append(const char* text) {
    append_bytes(text, u32(std::strlen(text)));
}

void StringBuilder::append_bytes_growing(const void* bytes, u32 n) {
    u32 old_size = bytes_.size();
    const char* source = static_cast<const char*>(bytes);
    if (n == 0 || !reserve_builder_bytes(bytes_, old_size + n, &source))
        return;
    std::memmove(bytes_.data() + old_size, source, n);
    bytes_.resize(old_size + n);
}

void StringBuilder::append_int(i32 value) {
    char text[32];
    std::snprintf(text, sizeof text, "%i", value);
    append(text);
}

void StringBuilder::append_float(f32 value) {
    char text[float_text_max];
    append_bytes(text, u32(write_float_text(value, text) - text));
}

void StringBuilder::append_hex64(u64 value) {
    char text[32];
    std::snprintf(text, sizeof text, "%016llx", (unsigned long long)value);
    append(text);
}

void StringBuilder::printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
}

void StringBuilder::vprintf(const char* format, va_list arguments) {
    va_list measure;
    va_copy(measure, arguments);
    int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0)
        return;
    u32 old_size = bytes_.size();
    if (!reserve(old_size + u32(n) + 1))
        return;
    std::vsnprintf(bytes_.data() + old_size, u32(n) + 1, format, arguments);
    bytes_.resize(old_size + u32(n));
}

const char* StringBuilder::c_str() {
    if (!reserve(bytes_.size() + 1))
        return "";
    bytes_.data()[bytes_.size()] = 0;
    return bytes_.data();
}

void push_back_string(Array<String>& array, const char* text) {
    push_back_string(array, text, u32(std::strlen(text)));
}

void push_back_string(Array<String>& array, const char* text, u32 length) {
    u32 before = array.size();
    array.resize(before + 1);
    if (array.size() == before + 1)
        array[before].assign(text, length);
}

void insert_string(Array<String>& array, u32 index, const char* text, u32 length) {
    if (String* slot = array.insert(array.begin() + index))
        slot->assign(text, length);
}

bool String::replace_range(u32 position, u32 count, const char* text) {
    if (bytes_.size() == 0)
        assign("", 0);
    if (inside(bytes_, text)) {
        // The move below would overwrite the text: replace with a copy.
        String copy(allocator(), text);
        return copy.size() != 0 && replace_range(position, count, copy.c_str());
    }
    u32 old_length = length();
    if (position > old_length)
        position = old_length;
    if (count > old_length - position)
        count = old_length - position;
    u32 n = u32(std::strlen(text));
    u32 old_size = bytes_.size();
    u32 new_size = old_size - count + n;
    u32 tail = old_size - position - count; // the rest of the text and its NUL
    if (n < count) {
        std::memmove(bytes_.data() + position + n, bytes_.data() + position + count, tail);
        bytes_.resize(new_size);
    } else {
        if (!reserve_bytes(bytes_, new_size))
            return false;
        bytes_.resize(new_size);
        std::memmove(bytes_.data() + position + n, bytes_.data() + position + count, tail);
    }
    std::memcpy(bytes_.data() + position, text, n);
    return true;
}

u32 String::replace_all(const char* pattern, const char* replacement) {
    u32 pattern_length = u32(std::strlen(pattern));
    if (pattern_length == 0 || bytes_.size() == 0)
        return 0;
    if (inside(bytes_, pattern) || inside(bytes_, replacement)) {
        String pattern_copy(allocator(), pattern), replacement_copy(allocator(), replacement);
        if (pattern_copy.size() == 0 || replacement_copy.size() == 0)
            return 0;
        return replace_all(pattern_copy.c_str(), replacement_copy.c_str());
    }
    u32 replacement_length = u32(std::strlen(replacement));
    u32 replaced = 0;
    u32 from = 0;
    while (const char* found = std::strstr(c_str() + from, pattern)) {
        u32 at = u32(found - c_str());
        if (!replace_range(at, pattern_length, replacement))
            break;
        ++replaced;
        from = at + replacement_length;
    }
    return replaced;
}

} // namespace korvalin
