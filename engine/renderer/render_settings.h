// RenderSettings and RenderCaps: the two process-wide stores of named render values, the
// adjustable settings and the platform's and device's capabilities, each kept sorted by the
// IdHash32 of the names. RenderVariant is one named value: a number, a bool, a string or an array
// of numbers.
//
// The stores are render tables (render_globals.h): made with them and destroyed with them; their
// strings come from the store's allocator. The render thread writes them on command while the
// main thread reads them only after a flush.
#pragma once

#include "foundation/containers/sort_map.h"

namespace korvalin {

enum RenderVariantKind : u32 {
    render_variant_none = 0,
    render_variant_number = 1,
    render_variant_float_array = 2,
    render_variant_string = 3,
    render_variant_bool = 4,
};

struct RenderVariant {
    u32 kind = render_variant_none;
    union {
        f32 number;
        u8 boolean;
        void* pointer = nullptr;
    };
    u32 name = 0;

    void set_number(f32 value);
    void set_bool(bool value);
    // Keeps a copy of the text, from allocator; a string goes back to it when replaced.
    void set_string(const char* text, Allocator& allocator);
    // The text of a string variant; null for other kinds.
    const char* text() const;
};

// Stands in until the stores are built: they stay empty, so every name is absent.
class RenderSettings {
public:
    explicit RenderSettings(Allocator& allocator) : allocator_(&allocator), variants_(allocator) {}

    // The variant of that IdHash32 name; null when the store has none.
    RenderVariant* find(u32 name) { return variants_.find(name); }
    Allocator& allocator() const { return *allocator_; }

private:
    Allocator* allocator_;
    SortMap<RenderVariant> variants_;
};

using RenderCaps = RenderSettings;

} // namespace korvalin
