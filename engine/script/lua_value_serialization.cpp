/*
 * Turns one Lua value into a compact byte form and back, and wraps that form in a sized record for
 * storage. ValueWriter first classifies a value with form_of, then writes a tag and its payload,
 * recursing through tables while path_ and depth_ track the tables still open. ValueReader walks
 * the same layout with a bounds-checked cursor and pushes what it finds. Padding counts from the
 * start of the stream on one side and from the start of the buffer on the other, so both must
 * agree modulo 8. The functions at the end restore the Lua stack around these two classes.
 */
#include "script/lua_value_serialization.h"

#include "foundation/io/memory_output_stream.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"
#include "script/script_support.h"
#include "script/script_type_tag.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace korvalin {

// The byte form is little-endian and is written and read as the machine's own words.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr size_t vector3_bytes = 3 * sizeof(f32);
constexpr size_t matrix4x4_bytes = 16 * sizeof(f32);

enum class Form : u8 {
    none,
    table,
    boolean,
    number,
    string,
    vector3,
    vector3_box,
    matrix4x4,
    matrix4x4_box
};

// The floats of a live temporary of that kind at index, or null.
const f32* live_temporary(LuaEnvironment* environment, lua_State* L, i32 index, TempKind kind,
                          u32 tag) {
    const void* pointer = lua_touserdata(L, index);
    if (!environment || temporary_kind(*environment, pointer) != kind)
        return nullptr;
    // The address is a record of the ring, so its tag may be read: a stale one has tag + 1.
    u32 stored;
    std::memcpy(&stored, pointer, sizeof stored);
    return stored == tag ? reinterpret_cast<const f32*>(static_cast<const u8*>(pointer) + 4)
                         : nullptr;
}

class ValueWriter {
public:
    // With a fault buffer the writer stops at the first table it cannot write (a cycle, nesting
    // too deep) and says where, instead of leaving the table out.
    ValueWriter(lua_State* L, OutputStream* out, char* fault = nullptr, u32 fault_capacity = 0)
        : L_(L), environment_(LuaEnvironment::from_state(L)), out_(out), fault_(fault),
          fault_capacity_(fault_capacity) {}

    bool failed() const { return failed_; }

    // The answer depends on the current depth as well as the value: the same table can have a form
    // at the top level and none further in. Nil, functions, coroutines and stale temporaries have
    // no form.
    Form form_of(i32 index) const {
        switch (lua_type(L_, index)) {
        case LUA_TTABLE:
            // Tests against the tables now open, so a table is refused inside itself but accepted
            // again once it is closed. The depth test also guarantees that write_table has a free
            // slot in path_.
            return depth_ < max_serialized_depth && !on_path(lua_topointer(L_, index)) ? Form::table
                                                                                       : Form::none;
        case LUA_TBOOLEAN:
            return Form::boolean;
        case LUA_TNUMBER:
            return Form::number;
        case LUA_TSTRING:
            return Form::string;
        case LUA_TLIGHTUSERDATA:
            if (live_temporary(environment_, L_, index, TempKind::vector3,
                               script_type_tag::vector3))
                return Form::vector3;
            if (live_temporary(environment_, L_, index, TempKind::matrix4x4,
                               script_type_tag::matrix4x4))
                return Form::matrix4x4;
            return Form::none;
        case LUA_TUSERDATA:
            if (find_box_floats(L_, index, vector3_box_table, vector3_bytes))
                return Form::vector3_box;
            if (find_box_floats(L_, index, matrix4x4_box_table, matrix4x4_bytes))
                return Form::matrix4x4_box;
            return Form::none;
        default:
            return Form::none;
        }
    }

    // index is absolute.
    void write(i32 index, Form form) {
        // The form must come from form_of for this same, unchanged value: the vector and matrix
        // cases look their floats up again and pass the pointer on without a null check.
        switch (form) {
        case Form::none:
            return;
        case Form::table:
            write_table(index);
            return;
        case Form::boolean:
            tag(serialized_tag::boolean);
            word(lua_toboolean(L_, index) ? 1 : 0);
            return;
        case Form::number: {
            tag(serialized_tag::number);
            // The tag leaves the position at a multiple of 4, while the f64 starts at a multiple
            // of 8. A number at offset 0 takes 16 bytes: tag at 0, zeros at 4, value at 8.
            pad(8);
            f64 number = lua_tonumber(L_, index);
            out_->write(&number, sizeof number);
            return;
        }
        case Form::string: {
            size_t length = 0;
            // lua_tolstring converts a number in place, which would upset lua_next if it were a
            // key; numbers have their own form, so this sees real strings. The explicit length
            // keeps embedded NULs.
            const char* text = lua_tolstring(L_, index, &length);
            tag(serialized_tag::string);
            word(u32(length));
            out_->write(text, length);
            return;
        }
        case Form::vector3:
            tag(serialized_tag::vector3);
            out_->write(live_temporary(environment_, L_, index, TempKind::vector3,
                                       script_type_tag::vector3),
                        vector3_bytes);
            return;
        case Form::vector3_box:
            tag(serialized_tag::vector3_box);
            out_->write(find_box_floats(L_, index, vector3_box_table, vector3_bytes),
                        vector3_bytes);
            return;
        case Form::matrix4x4:
            tag(serialized_tag::matrix4x4);
            out_->write(live_temporary(environment_, L_, index, TempKind::matrix4x4,
                                       script_type_tag::matrix4x4),
                        matrix4x4_bytes);
            return;
        case Form::matrix4x4_box:
            tag(serialized_tag::matrix4x4_box);
            out_->write(find_box_floats(L_, index, matrix4x4_box_table, matrix4x4_bytes),
                        matrix4x4_bytes);
            return;
        }
    }

private:
    // Looks at the open ancestors and not at every table seen so far. A table held by two siblings
    // is therefore written twice and comes back as two separate tables.
    bool on_path(const void* table) const {
        for (i32 i = 0; i < depth_; ++i)
            if (path_[i] == table)
                return true;
        return false;
    }

    // alignment may be at most 8, the size of zeros. At offset 11 with alignment 4, over is 3 and
    // one zero byte is written.
    void pad(u32 alignment) {
        static constexpr u8 zeros[8] = {};
        u32 over = u32(out_->tell() % alignment);
        if (over)
            out_->write(zeros, alignment - over);
    }

    void word(u32 value) { out_->write(&value, sizeof value); }

    void tag(u32 value) {
        pad(4);
        word(value);
    }

    // Each pair is written value first, then key, until the end marker. For {abc = true}: table
    // tag at 0, boolean tag at 4, flag at 8, string tag at 12, length at 16, the text at 20 to 22
    // and the marker at 23, 27 bytes in all. Metatables are not written.
    void write_table(i32 index) {
        tag(serialized_tag::table);
        // Without stack room the table is written empty rather than not at all: its tag is out.
        if (lua_checkstack(L_, 3)) {
            // The table joins the path before its fields are classified, so a field that refers
            // straight back to it is recognised as a cycle.
            path_[depth_++] = lua_topointer(L_, index);
            i32 key = lua_gettop(L_) + 1;
            i32 value = key + 1;
            lua_pushnil(L_);
            // The order of lua_next is unspecified, so tables with equal contents may give
            // different bytes; don't compare the output to compare values.
            while (!failed_ && lua_next(L_, index)) {
                Form value_form = form_of(value);
                Form key_form = form_of(key);
                if (fault_ && lua_type(L_, value) == LUA_TTABLE && value_form == Form::none) {
                    refuse(key);
                } else if (value_form != Form::none && key_form != Form::none) {
                    // Recorded before descending, so that a refusal deeper down can name the whole
                    // chain of keys from the outermost table.
                    steps_[depth_ - 1] = key_step(L_, key);
                    write(value, value_form);
                    write(key, key_form);
                }
                // Drops the value and keeps the key, which the next lua_next needs.
                lua_settop(L_, key);
            }
            --depth_;
        }
        // Right after the last key, unaligned: a value that follows an unaligned end begins with
        // zero padding, so the reader never takes its start for the marker.
        word(serialized_tag::end);
    }

    // The table at the value of key has no form: where it is, and why.
    void refuse(i32 key) {
        // Stops the loop of every open table. As the recursion unwinds, end markers and the
        // pending keys are still written, so the output is partial and the caller has to discard
        // it.
        failed_ = true;
        steps_[depth_ - 1] = key_step(L_, key);
        const char* what = on_path(lua_topointer(L_, key + 1))
                               ? "a table that holds itself (a cycle)"
                               : "tables nested deeper than 128 levels";
        // snprintf returns the length it wanted to write. When that does not fit the buffer, the
        // key path is left out, which keeps the pointer and the remaining capacity below in range.
        i32 at = std::snprintf(fault_, fault_capacity_, "%s at ", what);
        if (at >= 0 && u32(at) < fault_capacity_)
            format_key_path(steps_, depth_, fault_ + at, fault_capacity_ - u32(at));
    }

    lua_State* L_;
    LuaEnvironment* environment_;
    OutputStream* out_;
    char* fault_;
    u32 fault_capacity_;
    bool failed_ = false;
    // The tables being written, outermost first, and the keys that lead through them.
    const void* path_[max_serialized_depth];
    KeyStep steps_[max_serialized_depth];
    i32 depth_ = 0;
};

class ValueReader {
public:
    ValueReader(lua_State* L, const void* data, u64 size)
        : L_(L), environment_(LuaEnvironment::from_state(L)), start_(static_cast<const u8*>(data)),
          cursor_(start_), end_(start_ + size) {}

    // Pushes one value; on false what was pushed meanwhile is still on the stack.
    bool value(i32 level) {
        u32 tag;
        if (!align(4) || !take(&tag, sizeof tag))
            return false;
        switch (tag) {
        case serialized_tag::table:
            return table(level);
        // The writer above stores numbers as f64; this shorter form is accepted on reading as
        // well.
        case serialized_tag::float32: {
            f32 number;
            if (!take(&number, sizeof number))
                return false;
            lua_pushnumber(L_, number);
            return true;
        }
        case serialized_tag::string: {
            u32 length;
            // The length comes from the data, so it is compared with the bytes left before Lua
            // reads from the cursor.
            if (!take(&length, sizeof length) || u64(end_ - cursor_) < length)
                return false;
            lua_pushlstring(L_, reinterpret_cast<const char*>(cursor_), length);
            cursor_ += length;
            return true;
        }
        case serialized_tag::boolean: {
            u32 flag;
            if (!take(&flag, sizeof flag))
                return false;
            lua_pushboolean(L_, flag != 0);
            return true;
        }
        case serialized_tag::vector3: {
            Vector3 v;
            if (!environment_ || !take(&v, sizeof v))
                return false;
            lua_push_vector3(*environment_, L_, v);
            return true;
        }
        case serialized_tag::matrix4x4: {
            Matrix4x4 m;
            if (!environment_ || !take(&m, sizeof m))
                return false;
            lua_push_matrix4x4(*environment_, L_, m);
            return true;
        }
        case serialized_tag::vector3_box:
            return box(vector3_box_table, vector3_bytes);
        case serialized_tag::matrix4x4_box:
            return box(matrix4x4_box_table, matrix4x4_bytes);
        case serialized_tag::number: {
            f64 number;
            if (!align(8) || !take(&number, sizeof number))
                return false;
            lua_pushnumber(L_, number);
            return true;
        }
        default:
            return false; // an unknown tag, or an end marker where a value belongs
        }
    }

    const u8* cursor() const { return cursor_; }

private:
    bool take(void* out, size_t n) {
        if (u64(end_ - cursor_) < n)
            return false;
        std::memcpy(out, cursor_, n);
        cursor_ += n;
        return true;
    }

    bool align(u32 alignment) {
        // Measured from the first byte given to the reader, not from the memory address, so the
        // buffer itself may lie anywhere. Every read goes through memcpy for the same reason.
        u64 over = u64(cursor_ - start_) % alignment;
        if (over == 0)
            return true;
        if (u64(end_ - cursor_) < alignment - over)
            return false;
        cursor_ += alignment - over;
        return true;
    }

    bool box(const char* table, size_t size) {
        if (u64(end_ - cursor_) < size)
            return false;
        // Allocated after the size check, so truncated data creates no box.
        f32* floats = push_new_box(L_, table, size);
        if (!floats)
            return false;
        std::memcpy(floats, cursor_, size);
        cursor_ += size;
        return true;
    }

    bool table(i32 level) {
        // The limit matches the writer's: the outermost table is level 0 in both, so whatever
        // nesting is written can be read. The three stack slots hold the table, a value and its
        // key.
        if (level >= max_serialized_depth || !lua_checkstack(L_, 3))
            return false;
        lua_newtable(L_);
        for (;;) {
            u32 marker;
            if (u64(end_ - cursor_) < sizeof marker)
                return false;
            // Peeks without aligning or advancing, because the marker directly follows the last
            // key, even after a string of odd length. If it is not the marker, value() starts from
            // the same cursor and skips the padding.
            std::memcpy(&marker, cursor_, sizeof marker);
            if (marker == serialized_tag::end) {
                cursor_ += sizeof marker;
                return true;
            }
            // The first call pushes the value and the second its key, in the order they were
            // written; the insert below swaps them for lua_rawset.
            if (!value(level + 1) || !value(level + 1))
                return false;
            // Lua refuses NaN as a key; no writer produces one.
            if (lua_type(L_, -1) == LUA_TNUMBER && std::isnan(lua_tonumber(L_, -1)))
                return false;
            lua_insert(L_, -2); // table, key, value
            lua_rawset(L_, -3);
        }
    }

    lua_State* L_;
    LuaEnvironment* environment_;
    const u8* start_;
    const u8* cursor_;
    const u8* end_;
};

} // namespace

// Writes the top value and leaves it on the stack. A value without a form adds no bytes, and
// inside tables such a field is left out.
void LuaValueWriter::write(lua_State* L, OutputStream* out) {
    i32 top = lua_gettop(L);
    ValueWriter writer(L, out);
    writer.write(top, writer.form_of(top));
    lua_settop(L, top);
}

// False means a table was refused. Fields of other unsupported types are still left out silently,
// and an unsupported top value writes nothing yet returns true.
bool LuaValueWriter::write_whole(lua_State* L, OutputStream* out, char* fault, u32 capacity) {
    i32 top = lua_gettop(L);
    ValueWriter writer(L, out, fault, capacity);
    writer.write(top, writer.form_of(top));
    lua_settop(L, top);
    return !writer.failed();
}

// Needs no stream because form_of writes nothing. At depth 0 any table qualifies; its contents are
// not examined.
bool LuaValueWriter::writable(lua_State* L, i32 index) {
    i32 at = index < 0 ? lua_gettop(L) + index + 1 : index;
    return ValueWriter(L, nullptr).form_of(at) != Form::none;
}

bool LuaValueReader::read(const void*& cursor, i32& remaining, lua_State* L) {
    // A negative count would become a huge size in the cast to u64 below and defeat the bounds
    // checks.
    if (remaining < 0)
        return false;
    i32 top = lua_gettop(L);
    ValueReader reader(L, cursor, u64(remaining));
    if (!reader.value(0)) {
        // Discards half-built tables. The cursor and remaining are still untouched here, so a
        // failed read changes nothing for the caller.
        lua_settop(L, top);
        return false;
    }
    remaining -= i32(reader.cursor() - static_cast<const u8*>(cursor));
    cursor = reader.cursor();
    return true;
}

// Pushes exactly one value in every case. Empty input, which is what nil serializes to, fails to
// read and so comes back as nil.
void deserialize_lua_value(const void* data, i32 size, lua_State* L) {
    if (!LuaValueReader::read(data, size, L))
        lua_pushnil(L);
}

// Returns a block allocated from a, which the caller must release, or null with size 0. The fault
// text is filled in only when a table is refused, not when the stream or the allocation fails.
void* serialize_lua_value_record(lua_State* L, Allocator& a, u32& size, char* fault, u32 capacity) {
    size = 0;
    MemoryOutputStream stream(a);
    if (fault) {
        if (!LuaValueWriter::write_whole(L, &stream, fault, capacity))
            return nullptr;
    } else {
        LuaValueWriter::write(L, &stream);
    }
    u64 length = stream.length();
    // Keeps header plus payload within the u32 size; the subtraction is on the constant side, so
    // the test itself cannot overflow.
    if (stream.error || length > 0xFFFFFFFFull - sizeof(SerializedValueRecord))
        return nullptr;
    auto* record = static_cast<u8*>(a.allocate(length + sizeof(SerializedValueRecord), 16).pointer);
    if (!record)
        return nullptr;
    SerializedValueRecord header{u32(length), 0, SerializedValueRecord::current_version, 0};
    std::memcpy(record, &header, sizeof header);
    stream.copy_to(record + sizeof header);
    size = u32(length + sizeof header);
    return record;
}

void deserialize_lua_value_record(lua_State* L, const void* record, u64 length) {
    SerializedValueRecord header;
    if (length < sizeof header) {
        lua_pushnil(L);
        return;
    }
    std::memcpy(&header, record, sizeof header);
    // The earlier length test keeps this subtraction from wrapping. The second limit keeps the
    // size positive once it is cast to i32.
    if (header.size > length - sizeof header || header.size > 0x7FFFFFFFu) {
        lua_pushnil(L);
        return;
    }
    deserialize_lua_value(static_cast<const u8*>(record) + sizeof header, i32(header.size), L);
}

} // namespace korvalin
