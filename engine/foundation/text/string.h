// String and StringBuilder: UTF-8 text in a byte PodArray on the Allocator they were built with.
//
// A String's size counts its terminating NUL, so data() is always a C string (the empty string
// has size 1). A StringBuilder's size counts only the bytes written; c_str() adds a NUL past the
// size without counting it. Both grow by the Array rule and never shrink their storage, except
// that a StringBuilder past 64 KB doubles, so that a long text is copied about once as it grows.
//
// Ownership: each owns its bytes; a copy takes the source's allocator, assignment keeps the
// target's. Threads: no lock. Failure: when the allocator has no memory an operation leaves the
// text as it was.
#pragma once

#include "foundation/containers/array.h"

#include <cstdarg>
#include <cstring>

namespace korvalin {

class String {
public:
    // The empty string: capacity 4, size 1.
    explicit String(Allocator& allocator);
    String(Allocator& allocator, const char* text);
    String(Allocator& allocator, const char* text, u32 length);
    String(const String& other) : bytes_(other.bytes_) {}
    // Leaves other without storage (size 0): it must be assigned before it is used again.
    String(String&& other) noexcept : bytes_(static_cast<PodArray<char>&&>(other.bytes_)) {}
    String& operator=(const String& other) {
        assign_string(other);
        return *this;
    }
    String& operator=(const char* text) {
        assign(text);
        return *this;
    }

    void assign(const char* text);
    void assign(const char* text, u32 length);
    void assign_string(const String& other);
    void append(const char* text);
    // Grows the size by n, then copies at most n characters of text, stopping at a NUL.
    void append_n(const char* text, u32 n);
    void push_back(char c);
    void clear() { assign("", 0); }

    // Replaces count bytes at position (both clamped to the text) by text; false when the
    // allocator has no memory (the string is unchanged).
    bool replace_range(u32 position, u32 count, const char* text);
    // Replaces every occurrence of pattern, searching on after each inserted replacement, so a
    // replacement that contains the pattern is not replaced again. Returns the replacements made;
    // an empty pattern makes none.
    u32 replace_all(const char* pattern, const char* replacement);

    const char* c_str() const { return bytes_.size() ? bytes_.data() : ""; }
    char* data() { return bytes_.data(); }
    // Bytes of text before the NUL; the NUL may come earlier after append_n.
    u32 length() const { return bytes_.size() ? bytes_.size() - 1 : 0; }
    // Bytes in use, the NUL included.
    u32 size() const { return bytes_.size(); }
    u32 capacity() const { return bytes_.capacity(); }
    bool empty() const { return length() == 0; }
    Allocator& allocator() const { return bytes_.allocator(); }
    char operator[](u32 i) const { return bytes_[i]; }

    bool operator==(const char* text) const;
    bool operator==(const String& other) const { return *this == other.c_str(); }

    // Direct access for helpers that rewrite the text in place; keep the NUL counted.
    PodArray<char>& bytes() { return bytes_; }
    const PodArray<char>& bytes() const { return bytes_; }

private:
    PodArray<char> bytes_;
};

class StringBuilder {
public:
    explicit StringBuilder(Allocator& allocator) : bytes_(allocator) {}

    void append(const char* text);
    // Inline while the bytes fit: writers and parsers append a few bytes at a time.
    void append_bytes(const void* bytes, u32 n) {
        u32 size = bytes_.size();
        if (n <= bytes_.capacity() - size && n != 0) {
            std::memcpy(bytes_.data() + size, bytes, n);
            bytes_.resize(size + n);
        } else {
            append_bytes_growing(bytes, n);
        }
    }
    void append_int(i32 value);
    void append_float(f32 value);
    void append_hex64(u64 value);
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void vprintf(const char* format, va_list arguments);
    void clear() { bytes_.clear(); }

    // Writes a NUL past the size (growing once when needed) and returns the text.
    const char* c_str();
    char* data() { return bytes_.data(); }
    const char* data() const { return bytes_.data(); }
    u32 size() const { return bytes_.size(); }
    u32 capacity() const { return bytes_.capacity(); }
    Allocator& allocator() const { return bytes_.allocator(); }
    PodArray<char>& bytes() { return bytes_; }

private:
    bool reserve(u32 needed);
    void append_bytes_growing(const void* bytes, u32 n);
    PodArray<char> bytes_;
};

// Appends an empty string on the array's allocator and assigns text to it.
void push_back_string(Array<String>& array, const char* text);
void push_back_string(Array<String>& array, const char* text, u32 length);
// Inserts a string holding text before element index (the later elements move up).
void insert_string(Array<String>& array, u32 index, const char* text, u32 length);

} // namespace korvalin
