/*
 * Keeps named values as tagged variants in an array sorted by name hash, and converts them from
 * compiled, parsed or textual configuration. load passes each member through set_from_compiled to
 * the setter for its kind, and the setters drop the old value before they write the new one. find,
 * and matches through it, depend on the sort order, so a caller of append has to sort before the
 * next lookup. merge_config_value stands apart: it writes into a ConfigValue and touches no store.
 */
#include "renderer/core/render_settings.h"

#include "foundation/text/id_hash.h"
#include "foundation/text/string.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace korvalin {

namespace {

using FloatArray = PodArray<f32>;

// The union's pointer does not say what it points to, so the caller must have tested the kind
// first.
const String* string_of(const RenderVariant& variant) {
    return static_cast<const String*>(variant.pointer);
}

const FloatArray* array_of(const RenderVariant& variant) {
    return static_cast<const FloatArray*>(variant.pointer);
}

// The element as a float: floats as they are, anything else read as an integer.
f32 compiled_element(const BinaryConfigValue& element) {
    return element.kind() == BinaryConfigKind::number ? element.to_float(0.0f)
                                                      : f32(element.to_int(0));
}

} // namespace

// A string or array is freed through the allocator it carries itself, so no argument is needed.
// The name is kept, which lets a variant in a store be refilled in place without disturbing the
// order.
void RenderVariant::clear() {
    if (kind == render_variant_string) {
        auto* text = static_cast<String*>(pointer);
        delete_object(text->allocator(), text);
    } else if (kind == render_variant_float_array) {
        auto* array = static_cast<FloatArray*>(pointer);
        delete_object(array->allocator(), array);
    }
    kind = render_variant_none;
    pointer = nullptr;
}

void RenderVariant::set_number(f32 value) {
    // Must come before the write: number shares its storage with pointer, and a string or array
    // still held would be lost.
    clear();
    kind = render_variant_number;
    number = value;
}

void RenderVariant::set_bool(bool value) {
    clear();
    kind = render_variant_bool;
    boolean = value ? 1 : 0;
}

void RenderVariant::set_string(const char* value, Allocator& allocator) {
    // The text may be this variant's own.
    String* copy = make_object<String>(allocator, allocator, value);
    clear();
    // Without memory the old value is gone all the same, and the variant stays none.
    if (!copy)
        return;
    kind = render_variant_string;
    pointer = copy;
}

// The copy is complete before the old value is cleared, so values may point into this variant's
// own array. If the resize fails, the half-made copy is deleted and the variant ends as none.
void RenderVariant::set_array(const f32* values, u32 count, Allocator& allocator) {
    FloatArray* copy = make_object<FloatArray>(allocator, allocator);
    if (copy && !copy->resize(count)) {
        delete_object(allocator, copy);
        copy = nullptr;
    }
    if (copy && count != 0)
        std::memcpy(copy->data(), values, count * sizeof(f32));
    clear();
    if (!copy)
        return;
    kind = render_variant_float_array;
    pointer = copy;
}

void RenderVariant::set_from_config(const ConfigValue& value, Allocator& allocator) {
    // Cleared up front, so that a kind without a case, or an array that gets no memory, leaves the
    // variant none.
    clear();
    switch (value.kind()) {
    case ConfigKind::boolean:
        set_bool(value.as_bool());
        break;
    case ConfigKind::integer:
        // A float holds integers exactly only up to 16777216; 16777217 would be stored as
        // 16777216.
        set_number(f32(value.as_int()));
        break;
    case ConfigKind::number:
        set_number(value.as_float());
        break;
    case ConfigKind::string:
        set_string(value.text(), allocator);
        break;
    case ConfigKind::array: {
        const Array<ConfigValue>& elements = *value.array();
        // A temporary for the converted elements; set_array makes the copy that the variant owns.
        // The array [1, 2.5] becomes 1.0 and 2.5.
        FloatArray floats(allocator);
        if (!floats.resize(elements.size()))
            break;
        for (u32 i = 0; i < elements.size(); ++i) {
            const ConfigValue& element = elements[i];
            floats[i] =
                element.kind() == ConfigKind::number ? element.as_float() : f32(element.as_int());
        }
        set_array(floats.data(), floats.size(), allocator);
        break;
    }
    default:
        break;
    }
}

void RenderVariant::set_from_compiled(const BinaryConfigValue& value, Allocator& allocator) {
    clear();
    switch (value.kind()) {
    case BinaryConfigKind::boolean:
        set_bool(value.to_bool(false));
        break;
    case BinaryConfigKind::integer:
    case BinaryConfigKind::number:
        set_number(value.to_float(0.0f));
        break;
    case BinaryConfigKind::string:
        set_string(value.to_string(""), allocator);
        break;
    case BinaryConfigKind::array: {
        FloatArray floats(allocator);
        if (!floats.resize(value.size()))
            break;
        for (u32 i = 0; i < value.size(); ++i)
            floats[i] = compiled_element(value.element(i));
        set_array(floats.data(), floats.size(), allocator);
        break;
    }
    default:
        break;
    }
}

void RenderVariant::set_from_text(const char* value, Allocator& allocator) {
    // The kind is read before a setter clears it, so the variant keeps its kind unless a string
    // gets no memory. The text "1" makes a bool false, and text without a leading number makes a
    // number 0.
    switch (kind) {
    case render_variant_bool:
        set_bool(std::strcmp(value, "true") == 0);
        break;
    case render_variant_number:
        set_number(std::strtof(value, nullptr));
        break;
    case render_variant_string:
        set_string(value, allocator);
        break;
    default:
        break;
    }
}

const void* RenderVariant::data() const {
    if (kind == render_variant_string)
        return string_of(*this)->c_str();
    if (kind == render_variant_float_array)
        return array_of(*this)->data();
    // Numbers and bools lie in the union itself, so there is no separate data to point to.
    return nullptr;
}

const char* RenderVariant::text() const {
    return kind == render_variant_string ? string_of(*this)->c_str() : nullptr;
}

u32 RenderVariant::element_count() const {
    return kind == render_variant_float_array ? array_of(*this)->size() : 0;
}

// The caller makes sure that this is an array variant and that i is below element_count().
f32 RenderVariant::element(u32 i) const {
    return (*array_of(*this))[i];
}

RenderVariant* RenderSettings::find(u32 name) {
    return const_cast<RenderVariant*>(static_cast<const RenderSettings*>(this)->find(name));
}

// A match, if there is one, lies in [low, high). With names 10, 20, 30, 40 and a search for 25,
// middle 2 lowers high to 2, middle 1 raises low to 2, and the empty range gives null. The
// returned pointer goes stale when append, sort or load moves the variants.
const RenderVariant* RenderSettings::find(u32 name) const {
    u32 low = 0;
    u32 high = variants_.size();
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        if (variants_[middle].name < name)
            low = middle + 1;
        else if (name < variants_[middle].name)
            high = middle;
        else
            return &variants_[middle];
    }
    return nullptr;
}

void RenderSettings::clear() {
    // RenderVariant has no destructor, so each one has to free its string or array before the
    // array forgets it.
    for (RenderVariant& variant : variants_)
        variant.clear();
    variants_.clear();
}

void RenderSettings::load(const BinaryConfigValue& object) {
    clear();
    // Anything but an object counts as having no members, which leaves the store empty.
    u32 count = object.kind() == BinaryConfigKind::object ? object.size() : 0;
    if (!variants_.resize(count))
        return;
    for (u32 i = 0; i < count; ++i) {
        RenderVariant& variant = variants_[i];
        // set_from_compiled begins with clear, which acts on kind and pointer; both need defined
        // values first, or it might free a pointer that was never set.
        variant = RenderVariant{};
        variant.name = IdHash32(object.key_at(i)).id;
        variant.set_from_compiled(object.member_at(i), *allocator_);
    }
    sort();
}

RenderVariant* RenderSettings::append(u32 name) {
    u32 count = variants_.size();
    RenderVariant variant;
    variant.name = name;
    variants_.push_back(variant);
    // An unchanged size is the sign that push_back got no memory. Use the returned pointer before
    // the next append or sort, as either may move the variant.
    return variants_.size() == count ? nullptr : &variants_.back();
}

void RenderSettings::sort() {
    // Being stable, the sort keeps variants with equal names in the order they were added. Moving
    // them is a plain copy of their fields, so ownership of strings and arrays travels along.
    std::stable_sort(
        variants_.begin(), variants_.end(),
        [](const RenderVariant& a, const RenderVariant& b) { return a.name < b.name; });
}

bool RenderSettings::matches(const BinaryConfigValue& object) const {
    // The test runs one way: names that are in the store but not in the object are ignored.
    for (u32 i = 0; i < object.size() && object.kind() == BinaryConfigKind::object; ++i) {
        const RenderVariant* stored = find(IdHash32(object.key_at(i)).id);
        if (!stored)
            return false;
        BinaryConfigValue member = object.member_at(i);
        switch (member.kind()) {
        case BinaryConfigKind::boolean:
            if (stored->kind != render_variant_bool ||
                (stored->boolean != 0) != member.to_bool(false))
                return false;
            break;
        case BinaryConfigKind::integer:
        case BinaryConfigKind::number:
            // Exact comparison is enough, since load stores the result of the same to_float: an
            // integer member 3 equals a stored 3.0.
            if (stored->kind != render_variant_number || stored->number != member.to_float(0.0f))
                return false;
            break;
        case BinaryConfigKind::string:
            // Only a string has text to compare with.
            if (stored->kind != render_variant_string ||
                std::strcmp(stored->text(), member.to_string("")) != 0)
                return false;
            break;
        default:
            break;
        }
    }
    return true;
}

void merge_config_value(ConfigValue& target, const BinaryConfigValue& value) {
    switch (value.kind()) {
    case BinaryConfigKind::boolean:
        target.set_bool(value.to_bool(false));
        break;
    case BinaryConfigKind::integer:
        target.set_int(value.to_int(0));
        break;
    case BinaryConfigKind::number:
        config_value_set_number(target, value.to_float(0.0f));
        break;
    case BinaryConfigKind::string:
        config_value_set_string(target, value.to_string(""));
        break;
    case BinaryConfigKind::array:
        // An array replaces the target whole; its elements are not merged with those already
        // there.
        target.reset();
        target.make_array();
        for (u32 i = 0; i < value.size(); ++i)
            merge_config_value(target.push_back(), value.element(i));
        break;
    case BinaryConfigKind::object:
        // An object already in the target is kept, so its members survive; any other kind gives
        // way to a new object.
        if (target.kind() != ConfigKind::object) {
            target.reset();
            target.make_object();
        }
        for (u32 i = 0; i < value.size(); ++i) {
            const char* key = value.key_at(i);
            BinaryConfigValue member = value.member_at(i);
            // Merging {a: 5, b: {c: 7, d: 8}} into {a: 1, b: {c: 2}} gives {a: 1, b: {c: 2, d:
            // 8}}: a and c are present and stay, while b is an object and is entered to add d.
            if (!target.has_key(key) || member.kind() == BinaryConfigKind::object)
                merge_config_value(target.member(key), member);
        }
        break;
    default:
        break;
    }
}

} // namespace korvalin
