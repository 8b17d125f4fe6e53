#include "foundation/text/string.h"

#include <cstdio>
#include <cstring>

namespace korvalin {

namespace {

// Grows bytes to hold needed bytes by the Array rule; false when the allocator has no memory.
bool reserve_bytes(PodArray<char>& bytes, u32 needed) {
    if (needed > bytes.capacity())
        bytes.grow(needed);
    return needed <= bytes.capacity();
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

void String::assign(const char* text) { assign(text, u32(std::strlen(text))); }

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
    if (!reserve_bytes(bytes_, old_length + n + 1))
        return;
    std::memmove(bytes_.data() + old_length, text, n);
    bytes_.resize(old_length + n + 1);
    bytes_[old_length + n] = 0;
}

void String::append_n(const char* text, u32 n) {
    u32 old_size = bytes_.size() ? bytes_.size() : 1;
    if (!reserve_bytes(bytes_, old_size + n))
        return;
    if (bytes_.size() == 0)
        bytes_[0] = 0;
    bytes_.resize(old_size + n);
    bytes_[old_size + n - 1] = 0;
    std::strncat(bytes_.data() + old_size - 1, text, n);
}

void String::push_back(char c) {
    u32 old_length = length();
    if (!reserve_bytes(bytes_, old_length + 2))
        return;
    bytes_.resize(old_length + 2);
    bytes_[old_length] = c;
    bytes_[old_length + 1] = 0;
}

bool String::operator==(const char* text) const { return std::strcmp(c_str(), text) == 0; }

bool StringBuilder::reserve(u32 needed) { return reserve_bytes(bytes_, needed); }

void StringBuilder::append(const char* text) { append_bytes(text, u32(std::strlen(text))); }

void StringBuilder::append_bytes(const void* bytes, u32 n) {
    u32 old_size = bytes_.size();
    if (n == 0 || !reserve(old_size + n))
        return;
    std::memcpy(bytes_.data() + old_size, bytes, n);
    bytes_.resize(old_size + n);
}

void StringBuilder::append_int(i32 value) {
    char text[32];
    std::snprintf(text, sizeof text, "%i", value);
    append(text);
}

void StringBuilder::append_float(f32 value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", double(value));
    append(text);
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
    if (n <= 0)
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
    u32 before = array.size();
    array.resize(before + 1);
    if (array.size() == before + 1)
        array[before].assign(text);
}

} // namespace korvalin
