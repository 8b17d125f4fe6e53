// Feeds arbitrary bytes to the SJSON reader. A text that reads is also written back through both
// writers and read again, and compiled; each result must match the tree it came from.
#include "foundation/config/binary_config.h"
#include "foundation/config/json_writer.h"
#include "foundation/config/sjson_reader.h"
#include "foundation/config/sjson_writer.h"
#include "foundation/memory/memory_globals.h"
#include "fuzz/fuzz_check.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace korvalin;

namespace {

// Recurses through arrays and objects and stops at the first infinite or NaN number, however deep.
// Integers, texts, booleans, nil and empty containers pass, since none of the three tests returns
// false for them.
bool finite_floats(const ConfigValue& value) {
    if (value.kind() == ConfigKind::number)
        return std::isfinite(value.as_float());
    if (const Array<ConfigValue>* elements = value.array()) {
        for (const ConfigValue& element : *elements)
            if (!finite_floats(element))
                return false;
    }
    if (const ConfigObject* members = value.object()) {
        for (const ConfigObjectEntry& member : *members)
            if (!finite_floats(member.value))
                return false;
    }
    return true;
}

bool numeric(const ConfigValue& value) {
    return value.kind() == ConfigKind::integer || value.kind() == ConfigKind::number;
}

// Brings both numeric kinds to double, so that same() can compare an integer with a float
// directly.
double number_of(const ConfigValue& value) {
    return value.kind() == ConfigKind::integer ? value.as_int() : value.as_float();
}

// Equal trees, where a float with an integral value equals that integer and, with skip_nil,
// nil members of a are absent from b.
bool same(const ConfigValue& a, const ConfigValue& b, bool skip_nil) {
    // Must come before the kind check: a float 2.0 that comes back as the integer 2 differs in
    // kind but still counts as equal.
    if (numeric(a) && numeric(b))
        return number_of(a) == number_of(b);
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case ConfigKind::boolean:
        return a.as_bool() == b.as_bool();
    case ConfigKind::string:
        // Lengths are compared first, which keeps memcmp inside both texts and makes a NUL within
        // a text count like any other byte.
        return a.text_length() == b.text_length() &&
               std::memcmp(a.text(), b.text(), a.text_length()) == 0;
    case ConfigKind::array: {
        if (a.size() != b.size())
            return false;
        for (u32 i = 0; i < a.size(); ++i)
            if (!same((*a.array())[i], (*b.array())[i], skip_nil))
                return false;
        return true;
    }
    case ConfigKind::object: {
        ConfigObjectIterator ia = a.object()->begin(), ib = b.object()->begin();
        for (;;) {
            // Skipping at the head of each turn also passes trailing nil members before the end
            // test. With a = {x = nil, y = 1, z = nil} and b = {y = 1}, x is skipped, y matches y,
            // z is skipped, and both iterators are at their end. Nil members of b are never
            // skipped.
            while (skip_nil && ia != a.object()->end() && ia->value.is_nil())
                ia.next();
            if (ia == a.object()->end() || ib == b.object()->end())
                return ia == a.object()->end() && ib == b.object()->end();
            if (!(ia->key == ib->key) || !same(ia->value, ib->value, skip_nil))
                return false;
            ia.next();
            ib.next();
        }
    }
    // Kinds without a value to compare, such as nil, are equal once their kinds match.
    default:
        return true;
    }
}

void read_back(StringBuilder& text, const ConfigValue& original, bool skip_nil) {
    // An object without members prints as no members at all, which reads as nothing.
    ConfigValue back(default_allocator());
    back.make_object();
    SjsonReport report;
    // A null return means the text parsed, so whatever a writer printed has to be accepted by the
    // reader.
    check(sjson_parse({text.data(), text.size()}, back, report) == nullptr);
    check(same(original, back, skip_nil));
}

// The compiled view holds the tree: same kinds, keys in order, scalars and texts.
bool same_compiled(const ConfigValue& value, BinaryConfigValue view, bool as_float) {
    switch (value.kind()) {
    case ConfigKind::nil:
    case ConfigKind::bytes:
        return view.kind() == BinaryConfigKind::nil;
    case ConfigKind::boolean:
        // The argument is the opposite of the expected value, so a view that merely hands it back
        // fails.
        return view.to_bool(!value.as_bool()) == value.as_bool();
    case ConfigKind::integer:
        // as_float is set for an element whose compiled view is a number: in [1, 2.5] stored as
        // floats, the 1 is checked against 1.0f. Elsewhere an integer must stay an integer.
        return as_float
                   ? view.to_float(0) == f32(value.as_int())
                   : view.kind() == BinaryConfigKind::integer && view.to_int(0) == value.as_int();
    case ConfigKind::number: {
        f32 number = value.as_float();
        // Compares the bits, not the values, so 0.0 and -0.0 count as different.
        return view.kind() == BinaryConfigKind::number && std::memcmp(&view.word, &number, 4) == 0;
    }
    case ConfigKind::string:
        return view.to_string(nullptr) && std::strcmp(view.to_string(nullptr), value.text()) == 0;
    case ConfigKind::array: {
        if (view.kind() != BinaryConfigKind::array || view.size() != value.size())
            return false;
        // Elements of mixed kinds are all compiled as nil.
        bool mixed = view.size() != 0 && view.element(0).kind() == BinaryConfigKind::nil;
        for (u32 i = 0; i < value.size(); ++i) {
            BinaryConfigValue element = view.element(i);
            if (!(mixed ? element.kind() == BinaryConfigKind::nil
                        : same_compiled((*value.array())[i], element,
                                        element.kind() == BinaryConfigKind::number)))
                return false;
        }
        return true;
    }
    case ConfigKind::object: {
        if (view.kind() != BinaryConfigKind::object || view.size() != value.object()->size())
            return false;
        u32 i = 0;
        for (const ConfigObjectEntry& member : *value.object()) {
            // Checks two ways into the object: key_at(i) proves the order, get() proves that
            // looking up the key finds the right value. The size check above keeps i in range.
            if (std::strcmp(view.key_at(i), member.key.c_str()) != 0 ||
                !same_compiled(member.value, view.get(member.key.c_str()), false))
                return false;
            ++i;
        }
        return true;
    }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    // The static initialiser runs once, on the first input, before anything asks for
    // default_allocator().
    static bool started = (memory_startup(), true);
    (void)started;
    // This cap also makes the narrowing of size to u32 below lossless.
    if (size > 1 << 20)
        return 0;

    ConfigValue value(default_allocator());
    SjsonReport report;
    if (const char* error =
            sjson_parse({reinterpret_cast<const char*>(data), u32(size)}, value, report)) {
        // 13 is the length of the prefix including its opening quote.
        check(std::strncmp(error, "Parse error '", 13) == 0 && std::strlen(error) < 2048);
        check(report.line >= 1 && report.column >= 1);
        return 0;
    }
    if (!finite_floats(value))
        return 0; // "inf" and "nan" have no text the reader takes

    // Only an object root goes through the SJSON writer. Its nil members may be missing
    // afterwards, hence skip_nil; the JSON round trip below must bring them back.
    if (value.kind() == ConfigKind::object) {
        StringBuilder sjson(default_allocator());
        sjson_write(value, sjson, true);
        read_back(sjson, value, true);
    }
    if (value.kind() == ConfigKind::object || value.kind() == ConfigKind::array) {
        for (bool single_line : {true, false}) {
            StringBuilder json(default_allocator());
            json_write(value, json, single_line);
            read_back(json, value, false);
        }
    }

    BinaryConfigBlob blob = write_binary_config(default_allocator(), value, false);
    // Validation comes first because same_compiled() then reads the blob through views.
    check(blob.data && validate_binary_config(blob.data, blob.size));
    check(same_compiled(value, BinaryConfigValue::root(blob.data), false));
    default_allocator().deallocate(blob.data);
    return 0;
}
