/*
 * Packs a configuration tree into one relocatable blob and checks blobs of that layout before
 * views read them. The writer walks the tree depth first: it reserves a table, then fills its
 * slots while the data they refer to is appended behind it, so references point forward. Slots are
 * passed as offsets because the buffer may move when it grows. An allocation failure is only
 * recorded during the walk and reported at the end. The validator follows the same walk over
 * untyped bytes and relies on that forward order to terminate.
 */
#include "foundation/config/binary_config.h"

#include "foundation/log.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/id_hash.h"

namespace korvalin {

namespace {

// Kinds are mapped by name, so the codes stored in blobs do not depend on the numbering of
// ConfigKind.
u32 kind_code(const ConfigValue& value) {
    switch (value.kind()) {
    case ConfigKind::boolean:
        return u32(BinaryConfigKind::boolean);
    case ConfigKind::integer:
        return u32(BinaryConfigKind::integer);
    case ConfigKind::number:
        return u32(BinaryConfigKind::number);
    case ConfigKind::string:
        return u32(BinaryConfigKind::string);
    case ConfigKind::array:
        return u32(BinaryConfigKind::array);
    case ConfigKind::object:
        return u32(BinaryConfigKind::object);
    default:
        return u32(BinaryConfigKind::nil); // nil and byte strings
    }
}

bool is_numeric(u32 code) {
    return code == u32(BinaryConfigKind::integer) || code == u32(BinaryConfigKind::number);
}

class BinaryConfigWriter {
public:
    BinaryConfigWriter(Allocator& allocator, bool swap)
        : buffer_(allocator), strings_(allocator), swap_(swap) {}

    // False when memory ran out.
    bool write(const ConfigValue& root) {
        // The root's kind and word take offsets 0 to 7, so no table or text ever starts at 0. The
        // text map relies on this to use 0 for "not stored".
        reserve(8);
        store(0, kind_code(root));
        write_value(root, 4, false);
        return !failed_;
    }

    const PodArray<char>& buffer() const { return buffer_; }

private:
    // Appends bytes zeros and returns their offset.
    u32 reserve(u32 bytes) {
        u32 at = buffer_.size();
        if (!buffer_.resize(at + bytes)) {
            failed_ = true;
            return at;
        }
        // The zeros are relied on later: they are the terminator and padding of texts, and the
        // words of nil values, which write_value leaves alone.
        std::memset(buffer_.data() + at, 0, bytes);
        return at;
    }

    void store(u32 offset, u32 word) {
        // Swapping here covers every table word, while texts bypass store and keep their byte
        // order.
        if (swap_)
            word = __builtin_bswap32(word);
        // After a failed reserve the returned offset has no room behind it. The check drops such
        // writes, so the walk can run to its end without testing each step.
        if (u64(offset) + 4 <= buffer_.size())
            std::memcpy(buffer_.data() + offset, &word, 4);
    }

    // Stores value's word into the slot at offset and appends the data it refers to.
    void write_value(const ConfigValue& value, u32 slot, bool integer_as_float) {
        switch (value.kind()) {
        case ConfigKind::boolean:
            store(slot, value.as_bool() ? 1 : 0);
            return;
        case ConfigKind::integer:
            // In an array that mixes integers and floats, the integer is converted, not just
            // relabelled: in [1, 2.5] the 1 is stored as the bits of 1.0f, 0x3f800000.
            store(slot, integer_as_float ? float_bits(f32(value.as_int())) : u32(value.as_int()));
            return;
        case ConfigKind::number:
            store(slot, float_bits(value.as_float()));
            return;
        case ConfigKind::string:
            store(slot, text(value.text(), value.text_length()));
            return;
        case ConfigKind::array:
            // The current size is the offset the child's table is about to get, since write_array
            // starts by reserving at the end. Nothing may be appended between these two calls.
            store(slot, buffer_.size());
            write_array(*value.array());
            return;
        case ConfigKind::object:
            store(slot, buffer_.size());
            write_object(*value.object());
            return;
        default:
            return; // nil and byte strings: the word is not used
        }
    }

    void write_array(const Array<ConfigValue>& elements) {
        u32 n = elements.size();
        u32 kind = element_kind(elements);
        // The whole table is reserved before any element is written, so nested tables and new
        // texts land after it. Three elements take 8 + 12 = 20 bytes.
        u32 at = reserve(8 + 4 * n);
        store(at, kind);
        store(at + 4, n);
        // The element count stays in the table even when the elements are dropped, so readers
        // still see an array of n nil values.
        if (kind == u32(BinaryConfigKind::nil))
            return;
        for (u32 i = 0; i < n; ++i)
            write_value(elements[i], at + 8 + 4 * i, kind == u32(BinaryConfigKind::number));
    }

    // The kind all elements share; floats when integers and floats mix. Any other mix is nil:
    // readers take every word by the shared kind, and a scalar read as an offset is garbage.
    u32 element_kind(const Array<ConfigValue>& elements) {
        if (elements.empty())
            return u32(BinaryConfigKind::nil);
        u32 first = kind_code(elements[0]);
        bool any_float = false;
        for (const ConfigValue& element : elements) {
            u32 code = kind_code(element);
            any_float |= code == u32(BinaryConfigKind::number);
            // Comparing with the first element is enough: equal codes or two numeric ones pass.
            // [1, 2.5, 3] gives number, [1, true] stops at the second element and gives nil.
            if (code != first && !(is_numeric(code) && is_numeric(first))) {
                log_info("config",
                         "An array of %u elements mixes kinds %u and %u: its elements are "
                         "compiled as nil",
                         elements.size(), first, code);
                return u32(BinaryConfigKind::nil);
            }
        }
        return any_float ? u32(BinaryConfigKind::number) : first;
    }

    void write_object(const ConfigObject& members) {
        // Two members take 4 + 24 = 28 bytes: the count at 0, the members at 4 and 16. Each holds
        // its own kind, so objects need no shared one.
        u32 at = reserve(4 + 12 * members.size());
        store(at, members.size());
        u32 slot = at + 4;
        for (const ConfigObjectEntry& member : members) {
            store(slot, text(member.key.c_str(), member.key.length()));
            store(slot + 4, kind_code(member.value));
            write_value(member.value, slot + 8, false);
            slot += 12;
        }
    }

    // The offset of the text, appended unless the same bytes are stored already.
    u32 text(const char* bytes, u32 length) {
        BTreeMap<u64, u32>::Iterator known =
            strings_.find_or_insert(IdHash64::from_data(i32(length), bytes).id);
        if (known == strings_.end()) {
            failed_ = true;
            return 0;
        }
        // Zero means the hash was inserted just now. The entry then remembers the first text with
        // this hash, and later colliding texts do not replace it.
        u32 offset = known->value;
        if (offset == 0) {
            offset = append_text(bytes, length);
            known->value = offset;
            return offset;
        }
        // The comparison includes the terminator, so "ab" does not match a stored "abc". The bound
        // keeps memcmp inside the buffer when the stored text is shorter and lies near the end.
        if (u64(offset) + length + 1 <= buffer_.size() &&
            std::memcmp(buffer_.data() + offset, bytes, length + 1) == 0)
            return offset;
        // Another text with the same hash: it gets a copy of its own.
        return append_text(bytes, length);
    }

    u32 append_text(const char* bytes, u32 length) {
        // Room for the text and its NUL, rounded up to 4: "abc" takes 4 bytes, "abcd" takes 8.
        // This keeps the buffer size a multiple of 4, which aligns the next table.
        u32 at = reserve((length + 1 + 3) & ~3u);
        if (!failed_)
            std::memcpy(buffer_.data() + at, bytes, length);
        return at;
    }

    static u32 float_bits(f32 value) {
        u32 bits;
        std::memcpy(&bits, &value, 4);
        return bits;
    }

    PodArray<char> buffer_;
    BTreeMap<u64, u32> strings_; // IdHash64 of a text -> its offset, 0 while not stored
    bool swap_;
    bool failed_ = false;
};

constexpr u32 max_table_depth = 256;

class BlobValidator {
public:
    // Needs size to be at least 8, or the budget would wrap around; validate_binary_config checks
    // that first. The 8 bytes left out are the root's kind and word.
    BlobValidator(const char* data, u32 size) : data_(data), size_(size), budget_(size - 8) {
        // A text is terminated inside the blob exactly when it starts at or before the last NUL.
        for (u32 i = size; i > 0; --i) {
            if (data[i - 1] == 0) {
                texts_end_ = i;
                break;
            }
        }
    }

    bool root() { return value(load(0), load(4), 8, 0); }

private:
    u32 load(u32 offset) const { return BinaryConfigValue::load(data_, offset); }

    // With the last NUL at byte 14, texts_end_ is 15 and a text may start at 12. Without a NUL it
    // stays 0 and every text is refused.
    bool text(u32 offset) const { return offset >= 8 && offset % 4 == 0 && offset < texts_end_; }

    // tables_from is the lowest offset a table may have here, and depth counts the tables already
    // entered. Scalars accept any word because readers never use it as an offset.
    bool value(u32 kind, u32 word, u32 tables_from, u32 depth) {
        switch (BinaryConfigKind(kind)) {
        case BinaryConfigKind::nil:
        case BinaryConfigKind::boolean:
        case BinaryConfigKind::integer:
        case BinaryConfigKind::number:
            return true;
        case BinaryConfigKind::string:
            return text(word);
        case BinaryConfigKind::array:
            return array(word, tables_from, depth + 1);
        case BinaryConfigKind::object:
            return object(word, tables_from, depth + 1);
        }
        return false;
    }

    // A table lies after the one that refers to it, so references cannot loop; the budget keeps
    // tables that are shared by several references from being walked over and over.
    bool table(u32 offset, u32 tables_from, u32 depth, u32 header, u32 count_at, u32 stride,
               u32& count) {
        // The header must fit before the count is loaded, and the offset check also keeps size_ -
        // offset from wrapping below.
        if (depth > max_table_depth || offset % 4 != 0 || offset < tables_from ||
            u64(offset) + header > size_)
            return false;
        count = load(offset + count_at);
        // Computed in 64 bits, because a count read from the blob can be large enough to overflow
        // 32 bits when multiplied by the stride.
        u64 bytes = header + u64(stride) * count;
        if (bytes > size_ - offset || bytes > budget_)
            return false;
        // Each visit is charged, even to a table seen before. Tables from the writer never
        // overlap, so their total stays within size - 8.
        budget_ -= bytes;
        return true;
    }

    bool array(u32 offset, u32 tables_from, u32 depth) {
        u32 n;
        if (!table(offset, tables_from, depth, 8, 4, 4, n))
            return false;
        u32 kind = load(offset);
        // Checked apart from the elements so that an empty array with an unknown kind is refused
        // too.
        if (kind > u32(BinaryConfigKind::object))
            return false;
        // Cannot overflow, since table() has shown that the end of this table lies within the
        // blob. Children must start here or later; siblings share this bound, so they may refer to
        // the same table.
        u32 after = offset + 8 + 4 * n;
        for (u32 i = 0; i < n; ++i)
            if (!value(kind, load(offset + 8 + 4 * i), after, depth))
                return false;
        return true;
    }

    bool object(u32 offset, u32 tables_from, u32 depth) {
        u32 n;
        if (!table(offset, tables_from, depth, 4, 0, 12, n))
            return false;
        u32 after = offset + 4 + 12 * n;
        for (u32 i = 0; i < n; ++i) {
            u32 member = offset + 4 + 12 * i;
            if (!text(load(member)) || !value(load(member + 4), load(member + 8), after, depth))
                return false;
        }
        return true;
    }

    const char* data_;
    u32 size_;
    u64 budget_;        // table bytes still allowed
    u32 texts_end_ = 0; // one past the last NUL
};

} // namespace

BinaryConfigBlob write_binary_config(Allocator& allocator, const ConfigValue& root, bool swap) {
    // The growing buffer and the text map live in scratch memory; the caller's allocator sees a
    // single allocation of the final size.
    ScopedTempAllocator temp(thread_temp_pool());
    BinaryConfigWriter writer(temp, swap);
    if (!writer.write(root))
        return {};
    const PodArray<char>& buffer = writer.buffer();
    void* data = allocator.allocate(buffer.size(), 4).pointer;
    if (!data)
        return {};
    std::memcpy(data, buffer.data(), buffer.size());
    return {data, buffer.size()};
}

bool validate_binary_config(const void* data, u32 size) {
    // The root's two words must be present before the validator loads them.
    if (!data || size < 8 || size % 4 != 0)
        return false;
    return BlobValidator(static_cast<const char*>(data), size).root();
}

} // namespace korvalin
