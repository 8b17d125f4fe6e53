/*
 * Compiles the text of a network configuration into one run of bytes: settings, types, auxiliary
 * data, default values, object types and messages. Reading the text fills the lists in ConfigText,
 * with a field's default already laid out as storage bytes; bytes() then orders objects and
 * messages, packs the defaults and writes the result. Fields, arrays and messages refer to types
 * by position, so types keep the order of the text. A type must be declared before its name is
 * used, and a field belongs to the object statement read last before it.
 */
#include "tools/data_writer/network_config_writer.h"

#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace korvalin::data_writer {

namespace {

// The numbers, from 0 for bool_kind to 8 for array_kind, are written into the output, so the order
// of these names must not change.
enum Kind : uint8_t { bool_kind, int_kind, float_kind, vector3_kind, quaternion_kind, string_kind,
                      resource_id_kind, uint64_kind, array_kind };

const std::map<std::string, uint8_t> kinds = {
    {"bool", bool_kind},         {"int", int_kind},
    {"float", float_kind},       {"vector3", vector3_kind},
    {"quaternion", quaternion_kind}, {"string", string_kind},
    {"resource_id", resource_id_kind}, {"uint64", uint64_kind},
    {"array", array_kind}};

// lower and upper change meaning with the kind: an array keeps its element's type index and its
// greatest element count, an int its min as a signed number, and the other kinds the bit patterns
// of two floats.
struct Type {
    uint32_t id = 0;
    uint8_t kind = 0;
    uint8_t bits = 0;
    uint8_t interpolated = 0;
    float snap_threshold = 0;
    float tolerance = 0;
    uint32_t lower = 0; // min or element
    uint32_t upper = 0; // max or max_size
};

struct Field {
    uint32_t id = 0;
    uint32_t type = 0;
    std::optional<uint32_t> offset = std::nullopt;
    std::string value = ""; // the default in the storage layout
};

struct Object {
    uint32_t id = 0;
    float priority = 0;
    float update_rate = 0;
    // When absent, bytes() takes the size of the object's default block, and for default_offset
    // the place where that block begins.
    std::optional<uint32_t> storage_size = std::nullopt;
    std::optional<uint32_t> default_offset = std::nullopt;
    std::vector<Field> fields = {};
};

struct Message {
    uint32_t id = 0;
    std::string name = "";
    uint8_t reliable = 0;
    uint8_t session_only = 0;
    float priority = 0;
    std::vector<uint32_t> arguments = {};
};

// Tells a number from a name where a statement allows both. An empty word or one with a sign does
// not count as a number.
bool is_whole_number(const std::string& word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), ::isdigit);
}

// stoll stops at the first character it cannot read, so 12x gives used 2 for 3 characters and is
// refused. An overflow or a word without digits sets used to 0 and ends in the same throw.
int64_t signed_whole(const std::string& word) {
    size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(word, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != word.size())
        throw std::invalid_argument("'" + word + "' is not a whole number");
    return value;
}

// Settings such as version and byte_order take effect only in bytes(), so they may stand anywhere
// in the text. keep_order is different, as declare() consults it while the text is being read.
class ConfigText {
public:
    explicit ConfigText(const std::string& text) {
        for_each_statement(text, [&](Statement& s, int) { statement(s); });
    }

    std::string bytes() {
        // Sorting has to come before the loop below, because storage and offsets are matched to
        // the objects by position. Types are left alone, since moving them would break the indices
        // that refer to them.
        if (!keep_order_) {
            auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
            std::stable_sort(objects_.begin(), objects_.end(), by_id);
            std::stable_sort(messages_.begin(), messages_.end(), by_id);
        }
        // Default blocks go one after the other in the order the object types are written.
        std::string defaults;
        std::vector<uint32_t> storage, offsets;
        for (Object& object : objects_) {
            std::string block;
            for (const Field& field : object.fields)
                block += field.value;
            // An object with a bool and a vector3 has a block of 4 + 12 = 16 bytes, so the next
            // object's block starts at 16. With storage_size=32 the block is filled with zeros up
            // to 32 and the next one starts there.
            uint32_t size = object.storage_size.value_or(uint32_t(block.size()));
            block.resize(std::max<size_t>(block.size(), size), '\0');
            storage.push_back(size);
            // An explicit default_offset changes only the number written; the block is still
            // appended in turn.
            offsets.push_back(object.default_offset.value_or(uint32_t(defaults.size())));
            defaults += block;
        }

        std::string out;
        auto u8 = [&](uint8_t v) { out.push_back(char(v)); };
        auto u32 = [&](uint32_t v) { put(out, v, order_); };
        auto f32 = [&](float v) { put(out, v, order_); };
        u32(version_);
        u32(session_mode_);
        u32(reliable_buffer_size_);
        u32(receive_buffer_size_);
        u32(uint32_t(types_.size()));
        for (const Type& t : types_) {
            u8(t.kind);
            u8(t.bits);
            u8(t.interpolated);
            f32(t.snap_threshold);
            u32(t.id);
            f32(t.tolerance);
            u32(t.lower);
            u32(t.upper);
        }
        u32(uint32_t(aux_words_.size()));
        for (uint16_t word : aux_words_)
            put(out, word, order_);
        u32(uint32_t(aux_bytes_.size()));
        out += aux_bytes_;
        u32(uint32_t(defaults.size()));
        // Plain bytes that the engine copies into field storage: in its layout, whatever the
        // order of the numbers around them.
        out += defaults;
        u32(uint32_t(objects_.size()));
        for (size_t o = 0; o < objects_.size(); ++o) {
            const Object& object = objects_[o];
            u32(object.id);
            u32(storage[o]);
            u32(offsets[o]);
            f32(object.priority);
            f32(object.update_rate);
            uint32_t count = uint32_t(object.fields.size());
            u32(count);
            for (const Field& field : object.fields)
                u32(field.type);
            u32(count);
            for (const Field& field : object.fields)
                u32(field.id);
            u32(count);
            // Fields lie end to end: a bool, a vector3 and a float get the offsets 0, 4 and 16. An
            // explicit offset is written for its own field and does not shift the ones after it.
            uint32_t at = 0;
            for (const Field& field : object.fields) {
                u32(field.offset.value_or(at));
                at += uint32_t(field.value.size());
            }
            u32(count);
            for (uint32_t i = 0; i < count; ++i) {
                u32(object.fields[i].id);
                u32(i);
            }
        }
        u32(uint32_t(messages_.size()));
        for (const Message& message : messages_) {
            u32(message.id);
            u8(message.reliable);
            f32(message.priority);
            u8(message.session_only);
            // The name takes a fixed 64 bytes. message() limits it to 63 characters, so at least
            // one zero ends it.
            std::string name = message.name;
            name.resize(64, '\0');
            out += name;
            u32(uint32_t(message.arguments.size()));
            for (uint32_t type : message.arguments)
                u32(type);
        }
        return out;
    }

private:
    void statement(Statement& s) {
        const std::string& k = s.keyword;
        if (k == "version" || k == "session_mode" || k == "reliable_buffer_size" ||
            k == "receive_buffer_size") {
            s.no_more_words();
            uint32_t value = uint32_t(whole(s.name, UINT32_MAX));
            (k == "version"                ? version_
             : k == "session_mode"         ? session_mode_
             : k == "reliable_buffer_size" ? reliable_buffer_size_
                                           : receive_buffer_size_) = value;
        } else if (k == "byte_order") {
            if (s.name != "little" && s.name != "big")
                throw std::invalid_argument("the byte order is little or big");
            order_ = s.name == "big" ? ByteOrder::big : ByteOrder::little;
        } else if (k == "keep_order") {
            keep_order_ = true;
        } else if (k == "aux_words") {
            for (const std::string& word : words_with_name(s))
                aux_words_.push_back(uint16_t(whole(word, UINT16_MAX)));
        } else if (k == "aux_bytes") {
            std::string digits;
            // Words are joined before they are decoded, so a byte may be split between two of
            // them: 0A1 and B2C are read as 0A1B2C.
            for (const std::string& word : words_with_name(s))
                digits += word;
            aux_bytes_ += from_hex(digits);
        } else if (k == "type") {
            type(s);
        } else if (k == "object") {
            s.allow({"priority", "update_rate", "storage_size", "default_offset"});
            s.no_more_words();
            Object object;
            object.id = id32_of(s.name);
            object.priority = s.number("priority", 0);
            object.update_rate = s.number("update_rate", 0);
            if (s.has("storage_size"))
                object.storage_size = uint32_t(whole(s.option("storage_size"), UINT32_MAX));
            if (s.has("default_offset"))
                object.default_offset = uint32_t(whole(s.option("default_offset"), UINT32_MAX));
            declare(objects_, object, "object type");
        } else if (k == "field") {
            field(s);
        } else if (k == "message") {
            message(s);
        } else {
            throw std::invalid_argument("unknown statement '" + k + "'");
        }
    }

    // The first word after the keyword is held apart as the statement's name. In a plain list it
    // is just the first item, so it goes back in front of the rest.
    static std::vector<std::string> words_with_name(const Statement& s) {
        std::vector<std::string> words;
        if (!s.name.empty())
            words.push_back(s.name);
        words.insert(words.end(), s.all.begin(), s.all.end());
        return words;
    }

    template <class Record>
    void declare(std::vector<Record>& records, const Record& record, const char* what) {
        // Records are compared by id, not by name. A repeated id is accepted under keep_order, but
        // only if that statement was read before the repeat.
        bool twice = std::any_of(records.begin(), records.end(),
                                 [&](const Record& r) { return r.id == record.id; });
        if (twice && !keep_order_)
            throw std::invalid_argument(std::string("the ") + what + " is declared twice");
        records.push_back(record);
    }

    // A number is taken as the index itself and is not compared with the number of types, so it
    // may name a type declared later. An index past the end of the list gets no storage from
    // size_of() and stored().
    uint32_t type_index(const std::string& word) const {
        if (is_whole_number(word))
            return uint32_t(whole(word, UINT32_MAX));
        auto found = type_names_.find(word);
        if (found == type_names_.end())
            throw std::invalid_argument("'" + word + "' is not a declared type");
        return found->second;
    }

    void type(Statement& s) {
        s.allow({"bits", "min", "max", "element", "max_size", "tolerance", "snap_threshold"});
        Type t;
        t.id = id32_of(s.name);
        t.interpolated = s.flag("interpolated") ? 1 : 0;
        if (s.words.size() != 1)
            throw std::invalid_argument("a type is NAME KIND and its options");
        const std::string& kind = s.words[0];
        if (is_whole_number(kind)) {
            t.kind = uint8_t(whole(kind, 255));
        } else {
            auto found = kinds.find(kind);
            if (found == kinds.end())
                throw std::invalid_argument("'" + kind + "' is not a kind");
            t.kind = found->second;
        }
        t.bits = uint8_t(whole(s.option("bits", "0"), 255));
        t.tolerance = s.number("tolerance", 0);
        t.snap_threshold = s.number("snap_threshold", 0);
        if (t.kind == int_kind) {
            // min=-5 is kept as its two's complement bits, 0xFFFFFFFB.
            t.lower = uint32_t(int32_t(signed_whole(s.option("min", "0"))));
        } else if (t.kind == array_kind) {
            if (!s.has("element"))
                throw std::invalid_argument("an array type names its element type");
            // This runs before the type's own name is registered below, so by name an array can
            // refer only to an earlier type.
            t.lower = type_index(s.option("element"));
            t.upper = uint32_t(whole(s.option("max_size", "0"), UINT32_MAX));
        } else {
            t.lower = float_bits(s.number("min", 0));
            t.upper = float_bits(s.number("max", 0));
        }
        if (type_names_.count(s.name))
            throw std::invalid_argument("the type '" + s.name + "' is declared twice");
        type_names_[s.name] = uint32_t(types_.size());
        types_.push_back(t);
    }

    void field(Statement& s) {
        if (objects_.empty())
            throw std::invalid_argument("a field belongs to an object type declared before it");
        s.allow({"offset"});
        if (s.words.empty())
            throw std::invalid_argument("a field is NAME TYPE and its default");
        Field f;
        f.id = id32_of(s.name);
        f.type = type_index(s.words[0]);
        if (s.has("offset"))
            f.offset = uint32_t(whole(s.option("offset"), UINT32_MAX));
        // The first word is the type and the rest belong to the default. stored() moves used past
        // the words it takes, so a vector3 given 1 2 3 4 leaves used at 3 and the 4 is refused.
        std::vector<std::string> values(s.words.begin() + 1, s.words.end());
        size_t used = 0;
        f.value = stored(f.type, values, used);
        if (used != values.size())
            throw std::invalid_argument("'" + values[used] + "' is more than the default holds");
        objects_.back().fields.push_back(f);
    }

    void message(Statement& s) {
        s.allow({"priority"});
        Message m;
        m.id = id32_of(s.name);
        m.name = s.name;
        if (m.name.size() > 63)
            throw std::invalid_argument("a message name has at most 63 characters");
        m.reliable = s.flag("reliable") ? 1 : 0;
        m.session_only = s.flag("session_only") ? 1 : 0;
        m.priority = s.number("priority", 0);
        for (const std::string& word : s.words)
            m.arguments.push_back(type_index(word));
        declare(messages_, m, "message");
    }

    // The size in bytes has to agree with what stored() writes for the same kind, because arrays
    // use it to pad their elements. Kinds without a case take no storage. The depth limit ends the
    // recursion for an array that contains itself, which a numeric element index makes possible.
    uint32_t size_of(uint32_t type, int depth = 0) const {
        if (type >= types_.size() || depth > 32)
            return 0;
        const Type& t = types_[type];
        switch (t.kind) {
        case bool_kind:
        case int_kind:
        case float_kind: return 4;
        case vector3_kind: return 12;
        case quaternion_kind: return 16;
        case resource_id_kind:
        case uint64_kind: return 8;
        case array_kind: return 4 + t.upper * size_of(t.lower, depth + 1);
        default: return 0;
        }
    }

    // The default of a value of type from values[used...] in its storage layout, little-endian.
    std::string stored(uint32_t type, const std::vector<std::string>& values, size_t& used) const {
        std::string out;
        if (type >= types_.size())
            return out; // an unchecked index: no storage to fill
        const Type& t = types_[type];
        // Gives the next unused word, or null when there are none left, and the kinds then fall
        // back on a default of their own: a vector3 given 1 2 is stored as 1, 2, 0.
        auto next = [&]() -> const std::string* {
            return used < values.size() ? &values[used++] : nullptr;
        };
        auto numbers = [&](int count, const float* otherwise) {
            for (int i = 0; i < count; ++i) {
                const std::string* word = next();
                put(out, word ? number(*word) : otherwise[i]);
            }
        };
        static const float zeros[4] = {0, 0, 0, 0};
        // A quaternion without words becomes 0 0 0 1, the rotation that changes nothing.
        static const float identity[4] = {0, 0, 0, 1};
        switch (t.kind) {
        case bool_kind: {
            const std::string* word = next();
            if (word && *word != "true" && *word != "false")
                throw std::invalid_argument("a bool is true or false");
            put(out, uint32_t(word && *word == "true"));
            break;
        }
        case int_kind: {
            const std::string* word = next();
            put(out, int32_t(word ? signed_whole(*word) : 0));
            break;
        }
        case float_kind: numbers(1, zeros); break;
        case vector3_kind: numbers(3, zeros); break;
        case quaternion_kind: numbers(4, identity); break;
        case resource_id_kind: {
            const std::string* word = next();
            put(out, word ? id_of(*word) : uint64_t(0));
            break;
        }
        case uint64_kind: {
            const std::string* word = next();
            // The prefix makes the word hexadecimal: 1F is stored as 31.
            put(out, word ? whole("0x" + *word, UINT64_MAX) : uint64_t(0));
            break;
        }
        case array_kind: {
            std::string elements;
            uint32_t count = 0;
            // An array goes on reading while words are left, several to an element where the
            // element needs them. With vector3 elements and max_size=2, the words 1 2 3 4 give two
            // elements, the second being 4, 0, 0.
            while (used < values.size()) {
                elements += stored(t.lower, values, used);
                ++count;
            }
            if (count > t.upper)
                throw std::invalid_argument("the default has more elements than the array holds");
            // Places without an element are filled with zeros, so the storage has one size
            // whatever the default: an array of up to 2 vector3 takes 4 + 2 x 12 = 28 bytes even
            // when one is given.
            elements.resize(size_t(t.upper) * size_of(t.lower), '\0');
            put(out, count);
            out += elements;
            break;
        }
        default: break;
        }
        return out;
    }

    // The initial values from here to order_ are the ones used when the text does not set them.
    uint32_t version_ = 31;
    uint32_t session_mode_ = 0;
    uint32_t reliable_buffer_size_ = 65536;
    uint32_t receive_buffer_size_ = 262144;
    ByteOrder order_ = ByteOrder::little;
    bool keep_order_ = false;
    std::vector<uint16_t> aux_words_;
    std::string aux_bytes_;
    std::vector<Type> types_;
    std::map<std::string, uint32_t> type_names_;
    std::vector<Object> objects_;
    std::vector<Message> messages_;
};

} // namespace

std::string write_network_config(const std::string& text) {
    return ConfigText(text).bytes();
}

} // namespace korvalin::data_writer
