// ConfigValue: the dynamic value tree of settings and script data: nil, bool, 32-bit integer,
// 32-bit float, string, byte string, array and object (a ConfigObject, sorted by key).
//
// Ownership: a value owns its payload and frees it through the allocator kept inside it. Every
// kind keeps an allocator, so any value can later become a string, array or object; new elements
// and members take the allocator of their array or object. Values are relocatable (arrays and
// tree nodes move them by byte copies).
//
// Threads: no lock; one thread at a time per tree. Failure: no operation reports an error: a
// missing key, an index out of range on the constant accessor or a value of another kind gives
// the end position, the shared nil or 0. Allocation failure is not handled here; the allocator
// decides.
#pragma once

#include "foundation/containers/btree.h"
#include "foundation/text/string.h"

namespace korvalin {

struct ConfigObjectTraits;
using ConfigObject = BTree<ConfigObjectTraits>;

enum class ConfigKind : u32 {
    nil = 0,
    boolean = 1,
    integer = 2,
    number = 3,
    string = 4,
    // Raw bytes counted by the String's size, with no NUL of their own. Nothing in the engine makes
    // one; writers and copies treat it as a string of its counted bytes.
    bytes = 5,
    array = 6,
    object = 7,
};

class ConfigValue {
public:
    explicit ConfigValue(Allocator& allocator) { payload_.allocator = &allocator; }
    // A deep copy on the source's allocator.
    ConfigValue(const ConfigValue& other) : ConfigValue(other.allocator()) { copy_into_nil(other); }
    ConfigValue& operator=(const ConfigValue& other) {
        assign(other);
        return *this;
    }
    ~ConfigValue() { reset(); }

    ConfigKind kind() const { return ConfigKind(tag_); }
    bool is_nil() const { return kind() == ConfigKind::nil; }

    // Frees the payload; the value becomes nil and keeps its allocator.
    void reset() {
        // Inline: every value set while parsing and every scalar destroyed comes here.
        if (tag_ >= u32(ConfigKind::string))
            free_payload();
        tag_ = u32(ConfigKind::nil);
        scalar_ = {};
    }
    void set_bool(bool value);
    void set_int(i32 value);
    // The first length bytes of text, with a NUL added.
    void set_string(const char* text, u32 length);
    void make_array();
    void make_object();

    Allocator& allocator() const;
    // Elements of an array; 0 for every other kind, objects included.
    u32 size() const;

    // Deep copy on this value's allocator. other may be part of this value's own tree.
    void assign(const ConfigValue& other);
    // Exchanges the two values whole, payloads and allocators; nothing is allocated or freed.
    void swap(ConfigValue& other);

    // Each of these first makes the value an array (or an object) when it is not one.
    ConfigValue& push_back();
    // Grows the array with nil elements up to index i when needed.
    ConfigValue& element(u32 i);
    ConfigValue& member(const char* key);

    bool has_key(const char* key) const;

    // Lays the members of a source object over this value: object members over object members
    // recursively, everything else replaced whole. A source that is not an object changes
    // nothing. The source must not lie inside this value's tree, unless it is the value itself.
    void merge(const ConfigValue& source);

    // Readers: the payload when the value is of that kind, else false, 0, 0.0 or null.
    bool as_bool() const { return kind() == ConfigKind::boolean && scalar_.boolean; }
    i32 as_int() const { return kind() == ConfigKind::integer ? scalar_.integer : 0; }
    f32 as_float() const { return kind() == ConfigKind::number ? scalar_.number : 0.0f; }
    // The String of a string or byte string.
    const String* string() const {
        return kind() == ConfigKind::string || kind() == ConfigKind::bytes ? payload_.string
                                                                           : nullptr;
    }
    // The text of a string (up to its NUL) or the counted bytes of a byte string.
    const char* text() const { return string() ? payload_.string->c_str() : nullptr; }
    u32 text_length() const;
    const Array<ConfigValue>* array() const {
        return kind() == ConfigKind::array ? payload_.array : nullptr;
    }
    Array<ConfigValue>* array() { return kind() == ConfigKind::array ? payload_.array : nullptr; }
    const ConfigObject* object() const {
        return kind() == ConfigKind::object ? payload_.object : nullptr;
    }
    ConfigObject* object() { return kind() == ConfigKind::object ? payload_.object : nullptr; }

private:
    friend void config_value_set_number(ConfigValue& value, f32 number);
    void copy_into_nil(const ConfigValue& other);
    // Frees a string, array or object and keeps its allocator in the payload word.
    void free_payload();

    u32 tag_ = 0;
    // Bool, integer and float live beside the tag, so that the payload word can keep the
    // allocator for those kinds too.
    union {
        bool boolean;
        i32 integer;
        f32 number;
    } scalar_ = {};
    union {
        Allocator* allocator; // nil, bool, integer, float
        String* string;
        Array<ConfigValue>* array;
        ConfigObject* object;
    } payload_;
};

static_assert(sizeof(ConfigValue) == 16);

struct ConfigObjectEntry {
    ConfigObjectEntry(Allocator& allocator, const char* text)
        : key(allocator, text), value(allocator) {}
    ConfigObjectEntry(Allocator& allocator, const char* text, u32 length)
        : key(allocator, text, length), value(allocator) {}

    String key;
    ConfigValue value;
};

// Keys compare as unsigned bytes, a key that is a prefix of another first.
struct ConfigObjectTraits {
    using Entry = ConfigObjectEntry;
    using Key = const char*;
    static int compare(const Entry& entry, const char* key);
    static void construct(Entry* slot, Allocator& allocator, const char* key) {
        new (slot) Entry(allocator, key);
    }
    // The key's bytes live on the heap, so the text stays put while the entry is relocated.
    static const char* key(const Entry& entry) { return entry.key.c_str(); }
};

using ConfigObjectIterator = ConfigObject::Iterator;

void config_value_set_number(ConfigValue& value, f32 number);
void config_value_set_string(ConfigValue& value, const char* text);
// Element i of an array, or a shared constant nil when there is none.
const ConfigValue& config_value_array_element(const ConfigValue& value, u32 i);

} // namespace korvalin
