/*
 * Keeps the vector fields of a world in an array of id and pointer pairs that is searched from the
 * front. The fields are separate objects, so a pointer handed out stays good while the array grows
 * or is reordered, until that field is removed or the table destroyed. The script hook is
 * installed during static initialisation, the wind hook whenever a table is made.
 */
#include "particles/vector_field_world.h"

#include "foundation/containers/array.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/proxy_allocator.h"
#include "particles/vector_field.h"
#include "particles/vector_field_script.h"
#include "physics/physics_script_api.h"
#include "physics/wind.h"

namespace korvalin {

namespace {

struct NamedField {
    u32 id;
    VectorField* field;
};

// Scripts' tables are registered before any world is made.
[[maybe_unused]] const bool script_table_installed =
    (install_vector_field_script_registrar(register_vector_field_script_api), true);

class FieldTable final : public VectorFieldWorld {
public:
    FieldTable() : allocator_("vector_fields", default_allocator()), fields_(allocator_) {}

    ~FieldTable() override {
        for (NamedField& named : fields_)
            delete_object<VectorField>(allocator_, named.field);
    }

    VectorField* create(u32 id) override {
        VectorField* field = make_object<VectorField>(allocator_, allocator_);
        if (!field)
            return nullptr;
        u32 size = fields_.size();
        fields_.push_back({id, field});
        // push_back reports nothing, so an unchanged size is how a failed growth shows. The new
        // field is then destroyed, as no entry would own it.
        if (fields_.size() == size) {
            delete_object(allocator_, field);
            return nullptr;
        }
        return field;
    }

    // The system never removes a field; when something does, the field goes with its entry, since
    // nothing else would free it.
    void remove(u32 id) override {
        for (NamedField& named : fields_) {
            if (named.id == id) {
                delete_object(allocator_, named.field);
                // The last entry fills the gap, so order is not kept: removing A from A, B, C
                // leaves C, B. With duplicate ids this can change which field find returns.
                named = fields_.back();
                fields_.pop_back();
                return;
            }
        }
    }

    VectorField* find(u32 id) override {
        for (NamedField& named : fields_) {
            if (named.id == id)
                return named.field;
        }
        return nullptr;
    }

    void update(f32 dt) override {
        for (NamedField& named : fields_)
            named.field->advance(dt);
    }

private:
    // Declared before fields_, which allocates from it, so it is constructed first and destroyed
    // last.
    ProxyAllocator allocator_;
    Array<NamedField> fields_;
};

} // namespace

VectorFieldWorld* make_vector_field_world(Allocator& allocator) {
    set_wind_field_evaluator(evaluate_vector_fields);
    return make_object<FieldTable>(allocator);
}

} // namespace korvalin
