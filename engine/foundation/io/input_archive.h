// InputArchive: typed reading from an InputStream at an archive position of its own, over the
// stream bytes [base, base + size). When swap is set, every value of 2, 4 or 8 bytes is
// byte-reversed as it is read (the lengths and counts of strings and arrays too, their bytes not).
//
// The archive holds its stream through a SharedHandle, so copies and other archives share it;
// each read first moves the stream to the archive's own position. One thread at a time. The
// object table lists records already read, by index, for data that refers to them later.
//
// Failure: the data is outside input. A read past the archive's size or past the end of the
// stream's bytes, a length or count larger than the bytes left, or a missing stream sets error;
// from then on every read fails and yields zeros (empty strings and arrays), so a loader may test
// failed() once at the end. A fixed record read short is zeroed like any other value.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/io/input_stream.h"
#include "foundation/io/shared_handle.h"
#include "foundation/text/string.h"

#include <type_traits>

namespace korvalin {

struct Vector3;

template <class T> T byte_swapped(T value) {
    static_assert(std::is_arithmetic_v<T>, "only numbers are byte-swapped");
    if constexpr (sizeof(T) == 1) {
        return value;
    } else {
        u8 bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        for (u32 i = 0; i < sizeof(T) / 2; ++i) {
            u8 byte = bytes[i];
            bytes[i] = bytes[sizeof(T) - 1 - i];
            bytes[sizeof(T) - 1 - i] = byte;
        }
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }
}

class InputArchive {
public:
    // No stream: every read fails.
    InputArchive();
    InputArchive(const SharedHandle<InputStream>& stream, u64 base, u64 size);

    // Copies n bytes from the archive position and advances it.
    bool read(void* destination, u64 n);
    // The stream, moved to the archive position, for readers that copy straight out of its
    // buffer; null without a stream.
    InputStream* synced_stream();

    template <class T> bool read_values(T* out, u32 count) {
        static_assert(std::is_arithmetic_v<T>, "typed reads are of numbers");
        if (!read(out, u64(count) * sizeof(T)))
            return false;
        if (swap && sizeof(T) > 1) {
            for (u32 i = 0; i < count; ++i)
                out[i] = byte_swapped(out[i]);
        }
        return true;
    }

    template <class T> T read_value() {
        T value{};
        read_values(&value, 1);
        return value;
    }

    u32 read_u32() { return read_value<u32>(); }

    // Fixed records of 4-byte fields (integers or floats, each reversed on its own when swap is
    // set), read in order into the caller's record of exactly that many fields.
    bool read_vector3(Vector3& out);
    template <class R> bool read_u32_pair(R& out) { return read_fields<2>(out); }
    template <class R> bool read_four_u32(R& out) { return read_fields<4>(out); }
    template <class R> bool read_six_u32(R& out) { return read_fields<6>(out); }
    // A font glyph: x, y, width, height, x offset, y offset, advance.
    template <class R> bool read_seven_u32(R& out) { return read_fields<7>(out); }
    // Two fields into head, then three into tail, the block that head's record points to.
    template <class Head, class Tail> bool read_five_u32(Head& head, Tail& tail) {
        static_assert(sizeof(Head) == 2 * sizeof(u32) && std::is_trivially_copyable_v<Head>);
        static_assert(sizeof(Tail) == 3 * sizeof(u32) && std::is_trivially_copyable_v<Tail>);
        u32 fields[5];
        bool read = read_values(fields, 5);
        std::memcpy(static_cast<void*>(&head), fields, sizeof(Head));
        std::memcpy(static_cast<void*>(&tail), fields + 2, sizeof(Tail));
        return read;
    }

    // A u32 length, then that many bytes; out ends with a NUL.
    bool read_string(String& out);

    // A u32 count, then that many values.
    template <class T> bool read_array(PodArray<T>& out) {
        u32 count = read_u32();
        if (!fits(count, sizeof(T)) || !out.resize(count)) {
            out.clear();
            return fail();
        }
        if (!read_values(out.data(), count)) {
            out.clear();
            return false;
        }
        return true;
    }

    // A u32 count, then that many elements, each read by read_element(archive, element) -> bool;
    // every element takes at least min_element_bytes of the data.
    template <class T, class ReadElement>
    bool read_array(Array<T>& out, u32 min_element_bytes, ReadElement read_element) {
        u32 count = read_u32();
        out.resize(0);
        if (!fits(count, min_element_bytes ? min_element_bytes : 1))
            return fail();
        out.resize(count);
        if (out.size() != count) {
            out.clear();
            return fail();
        }
        for (u32 i = 0; i < count; ++i) {
            if (!read_element(*this, out[i])) {
                out.clear();
                return fail();
            }
        }
        return true;
    }

    // Appends a record; the first gets index 1 (index 0 stands for null). Returns its index.
    u32 add_object(void* object);
    // Null for index 0 and for an index the table does not have.
    void* object(u32 index) const;

    u64 bytes_left() const { return position < size ? size - position : 0; }
    // Whether count elements of element_bytes each can still be in the data: a check for counts
    // read from the data before anything is made for them.
    bool fits(u64 count, u64 element_bytes) const {
        return element_bytes == 0 || count <= bytes_left() / element_bytes;
    }
    bool failed() const { return error_; }
    // Marks the data as damaged (logged once): this and every later read fails. Returns false.
    bool fail();

    SharedHandle<InputStream> stream;
    u64 base = 0;     // stream offset of the archive's byte 0
    u64 size = 0;     // bytes of archive data
    u64 position = 0; // read position relative to base
    Array<void*> objects;
    bool swap = false;

private:
    template <u32 N, class R> bool read_fields(R& out) {
        static_assert(sizeof(R) == N * sizeof(u32) && std::is_trivially_copyable_v<R>,
                      "a record of exactly N 4-byte fields");
        u32 fields[N];
        bool read = read_values(fields, N);
        std::memcpy(static_cast<void*>(&out), fields, sizeof fields);
        return read;
    }

    bool error_ = false;
};

} // namespace korvalin
