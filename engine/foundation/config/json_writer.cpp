/*
 * Turns a value tree into JSON text by one recursive walk that appends to a single builder.
 * Scalars are tried first; strings, arrays and objects are then handled by kind, and the two
 * containers call back into the walk one level deeper. The level shows only in the indented form,
 * where it sets the indent of elements and closing brackets.
 */
#include "foundation/config/json_writer.h"

#include "foundation/config/writer_helpers.h"

namespace korvalin {

namespace {

struct JsonWriter {
    StringBuilder& out;
    bool single_line;

    void value(const ConfigValue& value, i32 level) {
        if (write_scalar(out, value))
            return;
        switch (value.kind()) {
        case ConfigKind::string:
        case ConfigKind::bytes:
            quoted(value.text(), value.text_length());
            return;
        case ConfigKind::array: {
            put(out, "[");
            const Array<ConfigValue>& elements = *value.array();
            for (u32 i = 0; i < elements.size(); ++i) {
                separate(i, level + 1);
                // The parameter hides the method of the same name, so the recursive call needs
                // this.
                this->value(elements[i], level + 1);
            }
            close(level, "]");
            return;
        }
        case ConfigKind::object: {
            put(out, "{");
            u32 i = 0;
            for (const ConfigObjectEntry& member : *value.object()) {
                separate(i++, level + 1);
                quoted(member.key.c_str(), member.key.length());
                put(out, " : ");
                this->value(member.value, level + 1);
            }
            close(level, "}");
            return;
        }
        default:
            return; // the scalars, written above
        }
    }

    // The comma goes before an element, not after it, so none trails: 1 and 2 on one line give [
    // 1, 2].
    void separate(u32 index, i32 level) {
        if (index != 0)
            put(out, ",");
        if (single_line) {
            put(out, " ");
            return;
        }
        put(out, "\n");
        write_indent(out, level);
    }

    // An empty array gives [] on one line, but two lines when indented.
    void close(i32 level, const char* bracket) {
        if (!single_line) {
            put(out, "\n");
            write_indent(out, level);
        }
        out.append(bracket);
    }

    void quoted(const char* bytes, u32 count) {
        put(out, "\"");
        // Index of the first byte not yet written: in a"b the quote at 1 flushes a and moves it to
        // 2, leaving b for the last append.
        u32 run = 0;
        for (u32 i = 0; i < count; ++i) {
            const char* escape = nullptr;
            char c = bytes[i];
            if (c == '"')
                escape = "\\\"";
            else if (c == '\\')
                escape = "\\\\";
            else if (single_line && c == '\n')
                escape = "\\n";
            else if (single_line && c == '\r')
                escape = "\\r";
            if (!escape)
                continue;
            out.append_bytes(bytes + run, i - run);
            out.append(escape);
            run = i + 1;
        }
        out.append_bytes(bytes + run, count - run);
        put(out, "\"");
    }
};

} // namespace

void json_write(const ConfigValue& value, StringBuilder& out, bool single_line) {
    JsonWriter{out, single_line}.value(value, 0);
}

} // namespace korvalin
