#include "foundation/config/sjson_writer.h"

#include <cstring>

namespace korvalin {

namespace {

void write_tabs(StringBuilder& out, i32 level) {
    static const char tabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    for (; level > 0; level -= 16)
        out.append_bytes(tabs, u32(level < 16 ? level : 16));
}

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
            out.append_float(value.as_float());
            return;
        case ConfigKind::string:
        case ConfigKind::bytes:
            write_quoted_bytes(value.text(), value.text_length(), out);
            return;
        case ConfigKind::array:
            array(*value.array(), level);
            return;
        case ConfigKind::object:
            object(*value.object(), level);
            return;
        }
    }

    void array(const Array<ConfigValue>& elements, i32 level) {
        out.append("[");
        for (const ConfigValue& element : elements) {
            separate(level + 1);
            value(element, level + 1);
        }
        separate(level);
        out.append("]");
    }

    void separate(i32 level) {
        if (array_per_line) {
            out.append("\n");
            write_tabs(out, level);
        } else {
            out.append(" ");
        }
    }

    void object(const ConfigObject& members, i32 level) {
        out.append("{");
        for (const ConfigObjectEntry& member : members) {
            if (member.value.is_nil())
                continue;
            out.append("\n");
            write_tabs(out, level + 1);
            write_key(member.key.c_str(), out);
            out.append(" = ");
            value(member.value, level + 1);
        }
        out.append("\n");
        write_tabs(out, level);
        out.append("}");
    }
};

} // namespace

void write_quoted_string(const char* text, StringBuilder& out) {
    write_quoted_bytes(text, u32(std::strlen(text)), out);
}

void write_quoted_bytes(const char* bytes, u32 count, StringBuilder& out) {
    out.append("\"");
    u32 run = 0;
    for (u32 i = 0; i < count; ++i) {
        if (bytes[i] != '"' && bytes[i] != '\\')
            continue;
        out.append_bytes(bytes + run, i - run);
        out.append("\\");
        run = i;
    }
    out.append_bytes(bytes + run, count - run);
    out.append("\"");
}

void sjson_write(const ConfigValue& root, StringBuilder& out, bool array_per_line) {
    if (const ConfigObject* members = root.object()) {
        SjsonWriter writer{out, array_per_line};
        for (const ConfigObjectEntry& member : *members) {
            if (member.value.is_nil())
                continue;
            out.append("\n");
            write_key(member.key.c_str(), out);
            out.append(" = ");
            writer.value(member.value, 0);
        }
    }
    out.append("\n");
}

} // namespace korvalin
