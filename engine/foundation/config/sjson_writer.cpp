/*
 * Prints a tree by recursion: value() writes a scalar or text itself and hands containers to
 * array() or object(), which call value() again for their children. The level passed down is that
 * of the line the value starts on, so children indent at level + 1 and the closing bracket returns
 * to level. All output goes to one shared builder, in call order.
 */
#include "foundation/config/sjson_writer.h"

#include "foundation/config/writer_helpers.h"

#include <cstring>

namespace korvalin {

namespace {

// Only ASCII letters, digits and underscores pass, wherever they stand: 2d_size stays bare, while
// a-b or a UTF-8 name gets quotes.
bool is_bare_key(const char* key) {
    for (; *key; ++key) {
        char c = *key;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    }
    return true;
}

void write_key(const char* key, StringBuilder& out) {
    if (is_bare_key(key))
        out.append(key);
    else
        write_quoted_string(key, out);
}

struct SjsonWriter {
    StringBuilder& out;
    bool array_per_line;

    void value(const ConfigValue& value, i32 level) {
        if (write_scalar(out, value))
            return;
        switch (value.kind()) {
        case ConfigKind::string:
        case ConfigKind::bytes:
            // The stored length is passed on, so a zero byte inside the data does not end the
            // text.
            write_quoted_bytes(value.text(), value.text_length(), out);
            return;
        case ConfigKind::array:
            array(*value.array(), level);
            return;
        case ConfigKind::object:
            object(*value.object(), level);
            return;
        default:
            return; // the scalars, written above
        }
    }

    void array(const Array<ConfigValue>& elements, i32 level) {
        put(out, "[");
        for (const ConfigValue& element : elements) {
            // The gap comes before each element and once more before the bracket: 1 and 2 on one
            // line give [ 1 2 ].
            separate(level + 1);
            value(element, level + 1);
        }
        separate(level);
        put(out, "]");
    }

    void separate(i32 level) {
        if (array_per_line) {
            put(out, "\n");
            write_indent(out, level);
        } else {
            put(out, " ");
        }
    }

    void object(const ConfigObject& members, i32 level) {
        put(out, "{");
        for (const ConfigObjectEntry& member : members) {
            // Only members are dropped; a nil array element is written as null, which keeps later
            // elements at their index.
            if (member.value.is_nil())
                continue;
            put(out, "\n");
            write_indent(out, level + 1);
            write_key(member.key.c_str(), out);
            put(out, " = ");
            value(member.value, level + 1);
        }
        put(out, "\n");
        write_indent(out, level);
        put(out, "}");
    }
};

} // namespace

void write_quoted_string(const char* text, StringBuilder& out) {
    write_quoted_bytes(text, u32(std::strlen(text)), out);
}

void write_quoted_bytes(const char* bytes, u32 count, StringBuilder& out) {
    put(out, "\"");
    u32 run = 0;
    for (u32 i = 0; i < count; ++i) {
        if (bytes[i] != '"' && bytes[i] != '\\')
            continue;
        out.append_bytes(bytes + run, i - run);
        put(out, "\\");
        // The escaped byte opens the next run, so it is copied after its backslash. For a"b, the
        // loop appends a and a backslash, and the final append copies "b.
        run = i;
    }
    out.append_bytes(bytes + run, count - run);
    put(out, "\"");
}

void sjson_write(const ConfigValue& root, StringBuilder& out, bool array_per_line) {
    if (const ConfigObject* members = root.object()) {
        SjsonWriter writer{out, array_per_line};
        for (const ConfigObjectEntry& member : *members) {
            if (member.value.is_nil())
                continue;
            put(out, "\n");
            write_key(member.key.c_str(), out);
            put(out, " = ");
            // Root members stand unindented at level 0, so members of a nested object get one tab.
            writer.value(member.value, 0);
        }
    }
    put(out, "\n");
}

} // namespace korvalin
