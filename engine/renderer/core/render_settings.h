// RenderSettings and RenderCaps: the two process-wide stores of named render values, the
// adjustable settings and the platform's and device's capabilities. Each is an array of
// RenderVariant kept sorted by the IdHash32 of the names and searched by halving; names are never
// compared as text. RenderVariant is one named value: a number (integers are stored as numbers),
// a bool, a string or an array of numbers.
//
// The stores are render tables (render_globals.h): made and destroyed with them. A store owns the
// strings and arrays of its variants, from its allocator. No lock: the main thread writes a store
// only while the render thread is flushed (loading the render configuration), the render thread
// writes it on command, and the main thread reads it only after a flush. Failure: no operation
// reports one; a value whose memory cannot be had leaves its variant of kind none, and a load
// without memory leaves the store empty.
#pragma once

#include "foundation/config/binary_config.h"
#include "foundation/containers/array.h"

namespace korvalin {

enum RenderVariantKind : u32 {
    render_variant_none = 0,
    render_variant_number = 1,
    render_variant_float_array = 2,
    render_variant_string = 3,
    render_variant_bool = 4,
};

// Plain data inside its store's array: the store frees what a variant holds (clear).
struct RenderVariant {
    u32 kind = render_variant_none;
    union {
        f32 number;
        u8 boolean;
        void* pointer = nullptr; // String or PodArray<f32>, made from the store's allocator
    };
    u32 name = 0;

    // Frees a string or array; the kind becomes none.
    void clear();
    void set_number(f32 value);
    void set_bool(bool value);
    // Keeps a copy of the text, from allocator.
    void set_string(const char* text, Allocator& allocator);
    void set_array(const f32* values, u32 count, Allocator& allocator);
    // By the value's type: bool, integer or float (a number), string, array (of numbers); any
    // other type leaves the variant none.
    void set_from_config(const ConfigValue& value, Allocator& allocator);
    // The same for a compiled value.
    void set_from_compiled(const BinaryConfigValue& value, Allocator& allocator);
    // A value given as text converts by the variant's current kind: a bool becomes true exactly
    // for "true", a number reads the leading decimal number, a string takes the text; arrays and
    // none stay as they are.
    void set_from_text(const char* text, Allocator& allocator);

    // The text of a string, or the first element of an array; null for other kinds.
    const void* data() const;
    // The text of a string variant; null for other kinds.
    const char* text() const;
    // Elements of an array variant (0 for other kinds), and element i of one.
    u32 element_count() const;
    f32 element(u32 i) const;
};
static_assert(sizeof(RenderVariant) == 24);

class RenderSettings {
public:
    explicit RenderSettings(Allocator& allocator) : allocator_(&allocator), variants_(allocator) {}
    ~RenderSettings() { clear(); }
    RenderSettings(const RenderSettings&) = delete;
    RenderSettings& operator=(const RenderSettings&) = delete;

    // The variant of that IdHash32 name; null when the store has none.
    RenderVariant* find(u32 name);
    const RenderVariant* find(u32 name) const;

    // Replaces the whole store with the members of a compiled object, one variant each, named by
    // the IdHash32 of its key, then sorts it.
    void load(const BinaryConfigValue& object);
    // Appends a variant of kind none with that name and returns it (null without memory); the
    // caller sets it and sorts the store.
    RenderVariant* append(u32 name);
    void sort();
    // True when the object is nil or empty, or when each member is in the store with an equal
    // value: bools with bools, numbers (integers converted) with numbers, strings by text with
    // strings; a member of another type only has to be present.
    bool matches(const BinaryConfigValue& object) const;
    void clear();

    Allocator& allocator() const { return *allocator_; }
    u32 size() const { return variants_.size(); }
    const RenderVariant* begin() const { return variants_.begin(); }
    const RenderVariant* end() const { return variants_.end(); }

private:
    Allocator* allocator_;
    PodArray<RenderVariant> variants_;
};

using RenderCaps = RenderSettings;

// Writes a compiled value into a ConfigValue: scalars and strings become that value, an array an
// array of the converted elements, an object an object whose members are converted only where the
// target lacks the key or the member is itself an object (present scalars stay). A nil value
// changes nothing. Fills a user's settings with defaults.
void merge_config_value(ConfigValue& target, const BinaryConfigValue& value);

} // namespace korvalin
