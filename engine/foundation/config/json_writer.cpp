#include "foundation/config/json_writer.h"


namespace korvalin {

namespace {

struct JsonWriter {
    StringBuilder& out;
    bool single_line;

    void value(const ConfigValue& value, i32 level) {
        switch (value.kind()) {
        case ConfigKind::nil:
            out.append("null");
            return;
        case ConfigKind::boolean:
            out.append(value.as_bool() ? "true" : "false");
            return;
        case ConfigKind::integer:
            out.append_int(value.as_int());
            return;
        case ConfigKind::number:
            // "%.9g" leaves no zeros at the end of a fraction and keeps an exponent whole.
            out.append_float(value.as_float());
            return;
        case ConfigKind::string:
        case ConfigKind::bytes:
            quoted(value.text(), value.text_length());
            return;
        case ConfigKind::array: {
            out.append("[");
            const Array<ConfigValue>& elements = *value.array();
            for (u32 i = 0; i < elements.size(); ++i) {
                separate(i, level + 1);
                this->value(elements[i], level + 1);
            }
            close(level, "]");
            return;
        }
        case ConfigKind::object: {
            out.append("{");
            u32 i = 0;
            for (const ConfigObjectEntry& member : *value.object()) {
                separate(i++, level + 1);
                quoted(member.key.c_str(), member.key.length());
                out.append(" : ");
                this->value(member.value, level + 1);
            }
            close(level, "}");
            return;
        }
        }
    }

    void separate(u32 index, i32 level) {
        if (index != 0)
            out.append(",");
        if (single_line) {
            out.append(" ");
            return;
        }
        out.append("\n");
        tabs(level);
    }

    void close(i32 level, const char* bracket) {
        if (!single_line) {
            out.append("\n");
            tabs(level);
        }
        out.append(bracket);
    }

    void tabs(i32 level) {
        for (i32 i = 0; i < level; ++i)
            out.append("\t");
    }

    void quoted(const char* bytes, u32 count) {
        out.append("\"");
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
        out.append("\"");
    }
};

} // namespace

void json_write(const ConfigValue& value, StringBuilder& out, bool single_line) {
    JsonWriter{out, single_line}.value(value, 0);
}

} // namespace korvalin
