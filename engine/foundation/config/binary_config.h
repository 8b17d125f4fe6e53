// Compiled configuration: a ConfigValue tree packed by write_binary_config into one read-only
// blob of 32-bit words and texts, read through BinaryConfigValue views that never allocate.
//
// Layout (every field a u32, every table and text at a multiple of 4, offsets from the blob's
// start): the root's kind code and value word at 0 and 4, then the data area. An object table
// holds n, then n members of (key text offset, kind code, value word) in key order; an array
// table holds the elements' shared kind code, n, then n value words. Texts end in a NUL, padded
// with zeros to a multiple of 4; each distinct text is stored once.
//
// Ownership: the caller owns the blob and frees it with the allocator it gave; views point into
// the blob and live no longer than it. Threads: writing uses only the caller's objects and the
// calling thread's scratch memory; views of one blob may be read from any thread. Failure:
// writing fails only when memory runs out (a null blob). Reading never fails: a missing key, a
// wrong kind or an index out of range gives a nil view or the caller's default. Views trust the
// blob: one from outside the process is checked with validate_binary_config first.
#pragma once

#include "foundation/config/config_value.h"

#include <cstring>

namespace korvalin {

enum class BinaryConfigKind : u32 {
    nil = 0,
    boolean = 1,
    integer = 2,
    number = 3,
    string = 4,
    array = 5,
    object = 6,
};

struct BinaryConfigBlob {
    void* data = nullptr;
    u32 size = 0;
};

// Packs root into a new blob allocated from allocator (alignment 4). With swap set, every u32 is
// stored byte-reversed (texts unchanged), for a platform of the other byte order. An array whose
// elements are of different kinds (other than integers with floats, which become floats) is
// stored with kind nil and its elements as nil; that is logged.
BinaryConfigBlob write_binary_config(Allocator& allocator, const ConfigValue& root, bool swap);

// True when a blob of native byte order can be read safely through views: every offset, table
// and text lies inside it, every kind is known, tables follow the table that refers to them and
// nest at most 256 deep, and the tables together fit in the blob.
bool validate_binary_config(const void* data, u32 size);

struct BinaryConfigValue {
    const char* data = nullptr; // the blob; null for a missing value
    u32 type = 0;               // a BinaryConfigKind code
    u32 word = 0;

    static BinaryConfigValue root(const void* blob) {
        const char* data = static_cast<const char*>(blob);
        return {data, load(data, 0), load(data, 4)};
    }

    BinaryConfigKind kind() const { return BinaryConfigKind(type); }

    // The member with that key of an object view, by a linear scan of the stored members.
    BinaryConfigValue get(const char* key) const {
        if (kind() != BinaryConfigKind::object)
            return {};
        u32 n = load(data, word);
        for (u32 i = 0; i < n; ++i) {
            u32 member = word + 4 + 12 * i;
            if (std::strcmp(data + load(data, member), key) == 0)
                return {data, load(data, member + 4), load(data, member + 8)};
        }
        return {};
    }

    i32 to_int(i32 fallback) const {
        return kind() == BinaryConfigKind::integer ? i32(word) : fallback;
    }
    // Integers count too: 2.0 in the source text arrives as the integer 2.
    f32 to_float(f32 fallback) const {
        if (kind() == BinaryConfigKind::number) {
            f32 value;
            std::memcpy(&value, &word, 4);
            return value;
        }
        return kind() == BinaryConfigKind::integer ? f32(i32(word)) : fallback;
    }
    bool to_bool(bool fallback) const {
        return kind() == BinaryConfigKind::boolean ? word != 0 : fallback;
    }
    const char* to_string(const char* fallback) const {
        return kind() == BinaryConfigKind::string ? data + word : fallback;
    }

    // Elements of an array or members of an object; 0 for every other kind.
    u32 size() const {
        if (kind() == BinaryConfigKind::array)
            return load(data, word + 4);
        return kind() == BinaryConfigKind::object ? load(data, word) : 0;
    }

    // Element i of an array view, of the array's shared kind.
    BinaryConfigValue element(u32 i) const {
        if (kind() != BinaryConfigKind::array || i >= load(data, word + 4))
            return {};
        return {data, load(data, word), load(data, word + 8 + 4 * i)};
    }

    // Member i of an object view in stored order, and its key (null when there is none).
    BinaryConfigValue member_at(u32 i) const {
        if (kind() != BinaryConfigKind::object || i >= load(data, word))
            return {};
        u32 member = word + 4 + 12 * i;
        return {data, load(data, member + 4), load(data, member + 8)};
    }
    const char* key_at(u32 i) const {
        if (kind() != BinaryConfigKind::object || i >= load(data, word))
            return nullptr;
        return data + load(data, word + 4 + 12 * i);
    }

    static u32 load(const char* data, u32 offset) {
        u32 value;
        std::memcpy(&value, data + offset, 4);
        return value;
    }
};

} // namespace korvalin
