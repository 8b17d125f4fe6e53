/*
 * Changes the kind of a named value. Each setter clears first, so an old string returns to its
 * allocator before the shared union is overwritten; a string copy that cannot be made leaves the
 * variant with kind none.
 */
#include "renderer/render_settings.h"

#include "foundation/text/string.h"

namespace korvalin {

namespace {

// A string was made from the allocator that holds its bytes.
void clear(RenderVariant& variant) {
    if (variant.kind == render_variant_string) {
        auto* text = static_cast<String*>(variant.pointer);
        delete_object(text->allocator(), text);
    }
    variant.kind = render_variant_none;
    variant.pointer = nullptr;
}

} // namespace

void RenderVariant::set_number(f32 value) {
    clear(*this);
    kind = render_variant_number;
    number = value;
}

void RenderVariant::set_bool(bool value) {
    clear(*this);
    kind = render_variant_bool;
    boolean = value ? 1 : 0;
}

// The value must not be this variant's own text, since clear frees that before the copy is taken.
void RenderVariant::set_string(const char* value, Allocator& allocator) {
    clear(*this);
    String* copy = make_object<String>(allocator, allocator);
    if (!copy)
        return;
    copy->assign(value);
    kind = render_variant_string;
    pointer = copy;
}

const char* RenderVariant::text() const {
    return kind == render_variant_string ? static_cast<const String*>(pointer)->c_str() : nullptr;
}

} // namespace korvalin
