/*
 * Implements the configuration value: a tagged variant whose scalars sit in the value itself,
 * while strings, byte strings, arrays and objects are heap objects it owns. The payload slot holds
 * the allocator while there is no heap object and the object's pointer otherwise, so tag and
 * payload must change together. Setters reset the value first, then take the allocator from that
 * slot and set the tag last. Copying and merging build on these setters and recurse through the
 * tree.
 */
#include "foundation/config/config_value.h"

#include "foundation/memory/memory_globals.h"

#include <cstring>

namespace korvalin {

// Byte order of the keys, which is the order the object's tree is searched in.
int ConfigObjectTraits::compare(const Entry& entry, const char* key) {
    return std::strcmp(entry.key.c_str(), key);
}

// A heap payload replaces the allocator pointer in the slot, so the allocator is then asked from
// the payload object itself.
Allocator& ConfigValue::allocator() const {
    switch (kind()) {
    case ConfigKind::string:
    case ConfigKind::bytes:
        return payload_.string->allocator();
    case ConfigKind::array:
        return payload_.array->allocator();
    case ConfigKind::object:
        return payload_.object->allocator();
    default:
        return *payload_.allocator;
    }
}

void ConfigValue::free_payload() {
    // Fetched before the delete, because afterwards the payload object can no longer be asked for
    // it.
    Allocator& allocator = this->allocator();
    switch (kind()) {
    case ConfigKind::string:
    case ConfigKind::bytes:
        delete_object(allocator, payload_.string);
        break;
    case ConfigKind::array:
        delete_object(allocator, payload_.array);
        break;
    case ConfigKind::object:
        delete_object(allocator, payload_.object);
        break;
    default:
        break;
    }
    // The slot holds the allocator again, but the tag still names the freed kind. The caller has
    // to change the tag before anything reads the payload.
    payload_.allocator = &allocator;
}

void ConfigValue::set_bool(bool value) {
    reset();
    tag_ = u32(ConfigKind::boolean);
    // Scalars go into scalar_, apart from payload_, so the allocator stays available for a later
    // string, array or object.
    scalar_.boolean = value;
}

void ConfigValue::set_int(i32 value) {
    reset();
    tag_ = u32(ConfigKind::integer);
    scalar_.integer = value;
}

void config_value_set_number(ConfigValue& value, f32 number) {
    value.reset();
    value.tag_ = u32(ConfigKind::number);
    value.scalar_.number = number;
}

void ConfigValue::set_string(const char* text, u32 length) {
    // Runs before text is read, so text must not point into this value's own payload. With text
    // "ab", NUL, "cd" and length 5, the stored length becomes 2.
    reset();
    // The text ends at its first NUL, as a C string would.
    if (const void* nul = std::memchr(text, 0, length))
        length = u32(static_cast<const char*>(nul) - text);
    Allocator& allocator = *payload_.allocator;
    String* string = korvalin::make_object<String>(allocator, allocator, text, length);
    // The tag is set only after the allocation succeeded, so it never names a string that does not
    // exist.
    if (!string)
        return;
    tag_ = u32(ConfigKind::string);
    payload_.string = string;
}

void config_value_set_string(ConfigValue& value, const char* text) {
    value.set_string(text, u32(std::strlen(text)));
}

void ConfigValue::make_array() {
    reset();
    Allocator& allocator = *payload_.allocator;
    auto* array = korvalin::make_object<Array<ConfigValue>>(allocator, allocator);
    if (!array)
        return;
    tag_ = u32(ConfigKind::array);
    payload_.array = array;
}

void ConfigValue::make_object() {
    reset();
    Allocator& allocator = *payload_.allocator;
    auto* object = korvalin::make_object<ConfigObject>(allocator, allocator);
    if (!object)
        return;
    tag_ = u32(ConfigKind::object);
    payload_.object = object;
}

// Counts array elements only: an object gives 0, unlike size() of a compiled BinaryConfigValue.
u32 ConfigValue::size() const {
    return kind() == ConfigKind::array ? payload_.array->size() : 0;
}

u32 ConfigValue::text_length() const {
    if (kind() == ConfigKind::string)
        return payload_.string->length();
    if (kind() == ConfigKind::bytes)
        return payload_.string->size();
    return 0;
}

// Exchanges ownership without allocating or copying. The allocators travel with the payloads, so
// each payload is still freed by the one it came from.
void ConfigValue::swap(ConfigValue& other) {
    u32 tag = tag_;
    auto scalar = scalar_;
    auto payload = payload_;
    tag_ = other.tag_;
    scalar_ = other.scalar_;
    payload_ = other.payload_;
    other.tag_ = tag;
    other.scalar_ = scalar;
    other.payload_ = payload;
}

// Deep copy into this value's own allocator, whatever other uses. This value must be nil: the slot
// is read as an allocator at once, and an existing payload would be lost.
void ConfigValue::copy_into_nil(const ConfigValue& other) {
    Allocator& allocator = *payload_.allocator;
    switch (other.kind()) {
    case ConfigKind::nil:
        return;
    case ConfigKind::boolean:
    case ConfigKind::integer:
    case ConfigKind::number:
        tag_ = other.tag_;
        scalar_ = other.scalar_;
        return;
    case ConfigKind::string:
        set_string(other.text(), other.text_length());
        return;
    case ConfigKind::bytes: {
        // Not routed through set_string, which would cut the data at its first NUL.
        String* bytes = korvalin::make_object<String>(allocator, allocator);
        if (!bytes)
            return;
        u32 n = other.payload_.string->size();
        if (bytes->bytes().resize(n) && n != 0)
            std::memcpy(bytes->data(), other.payload_.string->bytes().data(), n);
        tag_ = u32(ConfigKind::bytes);
        payload_.string = bytes;
        return;
    }
    case ConfigKind::array: {
        make_array();
        Array<ConfigValue>* array = this->array();
        if (!array)
            return;
        const Array<ConfigValue>& source = *other.payload_.array;
        array->resize(source.size());
        // Bounded by the size the copy really has, so elements that resize could not provide are
        // not touched.
        for (u32 i = 0; i < array->size(); ++i)
            (*array)[i].copy_into_nil(source[i]);
        return;
    }
    case ConfigKind::object: {
        make_object();
        ConfigObject* object = this->object();
        if (!object)
            return;
        const ConfigObject& source = *other.payload_.object;
        for (ConfigObjectIterator it = source.begin(); it != source.end(); it.next()) {
            ConfigObjectIterator member = object->find_or_insert(it->key.c_str());
            // A member that could not be inserted is left out of the copy, and the others are
            // still copied.
            if (member != object->end())
                member->value.copy_into_nil(it->value);
        }
        return;
    }
    }
}

void ConfigValue::assign(const ConfigValue& other) {
    if (this == &other)
        return;
    // Built aside and swapped in: other may live inside the payload about to be freed.
    ConfigValue copy(allocator());
    copy.copy_into_nil(other);
    // The copy was built with this value's allocator, so the swap keeps it. The old payload goes
    // away with copy at the end of the scope.
    swap(copy);
}

// A value of another kind loses its content and becomes an array first.
ConfigValue& ConfigValue::push_back() {
    if (kind() != ConfigKind::array)
        make_array();
    Array<ConfigValue>& array = *payload_.array;
    array.resize(array.size() + 1);
    return array.back();
}

ConfigValue& ConfigValue::element(u32 i) {
    if (kind() != ConfigKind::array)
        make_array();
    Array<ConfigValue>& array = *payload_.array;
    // Fills gaps: asking for element 5 of a two-element array grows it to 6, not just by one.
    if (i >= array.size())
        array.resize(i + 1);
    return array[i];
}

// Inserts the key when it is missing, so reading through this changes the tree; has_key tests
// without inserting.
ConfigValue& ConfigValue::member(const char* key) {
    if (kind() != ConfigKind::object)
        make_object();
    return payload_.object->find_or_insert(key)->value;
}

bool ConfigValue::has_key(const char* key) const {
    const ConfigObject* object = this->object();
    return object && object->find(key) != object->end();
}

// Objects present on both sides merge key by key; anything else, arrays included, is replaced
// whole. {a: {x: 1, y: 2}} merged with {a: {y: 3, z: 4}} gives {a: {x: 1, y: 3, z: 4}}. A source
// that is not an object changes nothing.
void ConfigValue::merge(const ConfigValue& source) {
    // The source tree object stays put even when an insert here relocates the value holding it.
    const ConfigObject* members = source.object();
    if (!members)
        return;
    for (ConfigObjectIterator it = members->begin(); it != members->end(); it.next()) {
        const char* key = it->key.c_str();
        // This value's kind is tested on each pass because it may not be an object at first; the
        // member() call below turns it into one.
        if (it->value.kind() == ConfigKind::object && kind() == ConfigKind::object) {
            ConfigObjectIterator mine = payload_.object->find(key);
            if (mine != payload_.object->end() && mine->value.kind() == ConfigKind::object) {
                mine->value.merge(it->value);
                continue;
            }
        }
        member(key).assign(it->value);
    }
}

const ConfigValue& config_value_array_element(const ConfigValue& value, u32 i) {
    const Array<ConfigValue>* array = value.array();
    if (array && i < array->size())
        return (*array)[i];
    // One nil value shared by all misses, built on the first one. It outlives the call, so a
    // reference can be returned for a non-array or an index out of range.
    static const ConfigValue shared_nil(default_allocator());
    return shared_nil;
}

} // namespace korvalin
