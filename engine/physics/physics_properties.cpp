/*
 * Loads the physics properties resource and answers lookups in it. The loader makes an empty
 * object, a reader fills its tables from the archive in a fixed order, and any damage discards the
 * whole object. Tables of records are checked for id order while they are read, because the
 * lookups are binary searches that rely on it. The lists of drivable surfaces and tire types are
 * addressed by position instead.
 */
#include "physics/physics_properties.h"

#include "foundation/io/input_archive.h"
#include "resource/checked_reader.h"


namespace korvalin {

namespace {

// Borrowed, not owned: setting it frees nothing, so the properties have to outlive their time as
// the global ones.
PhysicsProperties* global_properties = nullptr;

// These overloads give each record type its sort key, so that the search and the order check can
// be written once for the five tables.
u32 record_key(const PhysicsMaterialRecord& r) {
    return r.id;
}
u32 record_key(const ShapeTemplateRecord& r) {
    return r.id;
}
u32 record_key(const ActorTemplateRecord& r) {
    return r.id;
}
u32 record_key(const CollisionFilterRecord& r) {
    return r.id;
}
u32 record_key(const TireFriction& r) {
    return r.tire_type;
}

// Binary search over a table sorted by id, ids compared as unsigned numbers.
template <class Record> const Record* find_record(const Array<Record>& table, u32 id) {
    // The id, if present, lies in [lo, hi). With ids 2, 5, 9 and a search for 9, mid is 1 and lo
    // becomes 2; then mid is 2 and matches. An empty table skips the loop.
    u32 lo = 0, hi = table.size();
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (record_key(table[mid]) < id)
            lo = mid + 1;
        else if (record_key(table[mid]) > id)
            hi = mid;
        else
            return &table[mid];
    }
    return nullptr;
}

// out is written in both cases, so callers can use it without testing the result; the return value
// tells a found record from the fallback.
template <class Value, class Record>
bool look_up(const Array<Record>& table, u32 id, Value Record::*field, const Value& fallback,
             Value& out) {
    const Record* record = find_record(table, id);
    out = record ? record->*field : fallback;
    return record != nullptr;
}

// Reads the tables in order, stopping at the first damage, which it logs once.
class PropertiesReader : private CheckedReader {
public:
    PropertiesReader(InputArchive& archive, const u64* name)
        : CheckedReader(archive, name, "Physics", "physics_properties"), archive_(archive) {}

    bool read(PhysicsProperties& out) {
        u32 version = archive_.read_u32();
        // Checked before the version is compared, so data that is too short is not reported as
        // having a wrong version.
        if (archive_.failed())
            return damaged("ends before its version");
        if (version != physics_properties_version)
            return damaged("has version %u, not %u", version, physics_properties_version);
        // The tables have no tags in the data, so this order is the format, and && stops at the
        // first one that fails. The numbers are the least bytes a record takes: a material has an
        // id, four floats and two combines, 7 x 4 = 28.
        return table(out.materials, 28, "materials", read_material) &&
               table(out.shape_templates, 24, "shape templates", read_shape_template) &&
               table(out.actor_templates, 36, "actor templates", read_actor_template) &&
               table(out.collision_filters, 20, "collision filters", read_collision_filter) &&
               values(out.drivable_surfaces, "drivable surfaces") &&
               values(out.tire_types, "tire types") &&
               table(out.tire_frictions, 8, "tire frictions", read_tire_friction);
    }

private:
    // A table of records of at least min_bytes each in the data, sorted by their first field.
    template <class Record, class ReadRecord>
    bool table(Array<Record>& out, u32 min_bytes, const char* what, ReadRecord read_record) {
        u32 count = 0;
        if (!counted(count, min_bytes, what))
            return false;
        // The table gets its full size first and the records are read in place; after a failure it
        // holds partly read records, and the loader throws the object away.
        if (!out.resize(count))
            return damaged("has more %s than memory holds", what);
        for (u32 i = 0; i < count; ++i) {
            if (!read_record(archive_, out[i]) || archive_.failed())
                return damaged("ends inside its %s", what);
            // Equal neighbours pass. For a repeated id the search returns whichever of its records
            // it meets first, which need not be the first in the table.
            if (i > 0 && record_key(out[i]) < record_key(out[i - 1]))
                return damaged("has its %s out of id order", what);
        }
        return true;
    }

    static bool read_material(InputArchive& in, PhysicsMaterialRecord& r) {
        r.id = in.read_u32();
        MaterialValues& v = r.values;
        // Dynamic friction comes before static friction in the data; the reads have to keep this
        // order.
        v.dynamic_friction = in.read_value<f32>();
        v.static_friction = in.read_value<f32>();
        v.restitution = in.read_value<f32>();
        v.density = in.read_value<f32>();
        v.friction_combine = in.read_u32();
        v.restitution_combine = in.read_u32();
        return !in.failed();
    }

    static void read_filter(InputArchive& in, CollisionFilter& filter) {
        filter.mask_a = in.read_value<u64>();
        filter.mask_b = in.read_value<u64>();
    }

    static bool read_shape_template(InputArchive& in, ShapeTemplateRecord& r) {
        r.id = in.read_u32();
        r.values.flags = in.read_u32();
        read_filter(in, r.values.filter);
        return !in.failed();
    }

    static bool read_actor_template(InputArchive& in, ActorTemplateRecord& r) {
        r.id = in.read_u32();
        ActorTemplate& v = r.values;
        v.flags = in.read_u32();
        v.mass = in.read_value<f32>();
        v.min_inertia_ratio = in.read_value<f32>();
        in.read_vector3(v.inertia);
        v.linear_damping = in.read_value<f32>();
        v.angular_damping = in.read_value<f32>();
        return !in.failed();
    }

    static bool read_collision_filter(InputArchive& in, CollisionFilterRecord& r) {
        r.id = in.read_u32();
        read_filter(in, r.filter);
        return !in.failed();
    }

    static bool read_tire_friction(InputArchive& in, TireFriction& r) {
        r.tire_type = in.read_u32();
        // The friction values have their own length per tire type, so this record has no fixed
        // size and the 8 passed to table is just its minimum.
        return in.read_array(r.values);
    }

    InputArchive& archive_;
};

} // namespace

bool PhysicsProperties::material(u32 id, MaterialValues& out) const {
    return look_up(materials, id, &PhysicsMaterialRecord::values, default_material_values, out);
}

bool PhysicsProperties::shape_template(u32 id, ShapeTemplate& out) const {
    return look_up(shape_templates, id, &ShapeTemplateRecord::values, default_shape_template, out);
}

bool PhysicsProperties::actor_template(u32 id, ActorTemplate& out) const {
    return look_up(actor_templates, id, &ActorTemplateRecord::values, default_actor_template, out);
}

// There is no default of its own for a filter: an unknown id gets the one from the default shape
// template.
bool PhysicsProperties::collision_filter(u32 id, CollisionFilter& out) const {
    return look_up(collision_filters, id, &CollisionFilterRecord::filter,
                   default_shape_template.filter, out);
}

// The pointer goes into the table and lives as long as these properties; null for an unknown tire
// type.
const PodArray<f32>* PhysicsProperties::tire_friction(u32 tire_type) const {
    const TireFriction* record = find_record(tire_frictions, tire_type);
    return record ? &record->values : nullptr;
}

// 0 is written for an index past the end, so the return value has to be used to tell that from a
// stored 0.
bool PhysicsProperties::drivable_surface(u32 surface_index, u32& material_id) const {
    bool found = surface_index < drivable_surfaces.size();
    material_id = found ? drivable_surfaces[surface_index] : 0;
    return found;
}

bool PhysicsProperties::tire_type(u32 tire_type_index, u32& tire_type_id) const {
    bool found = tire_type_index < tire_types.size();
    tire_type_id = found ? tire_types[tire_type_index] : 0;
    return found;
}

// The way back from tire_type. The list is not checked for order when it is read, so it is
// searched from the front and the first match wins.
bool PhysicsProperties::tire_type_index(u32 tire_type_id, u32& index) const {
    for (u32 i = 0; i < tire_types.size(); ++i) {
        if (tire_types[i] == tire_type_id) {
            index = i;
            return true;
        }
    }
    index = 0;
    return false;
}

void set_global_physics_properties(PhysicsProperties* properties) {
    global_properties = properties;
}

PhysicsProperties* global_physics_properties() {
    return global_properties;
}

// Returns null when there is no memory or the data is damaged. A partly filled object is deleted
// with the allocator that made it, so the caller gets complete properties or nothing.
void* load_physics_properties_resource(void*, const u64* name, InputArchive& archive,
                                       Allocator& allocator, RenderResourceContext*,
                                       const EntryProperties*) {
    PhysicsProperties* properties = make_object<PhysicsProperties>(allocator, allocator);
    if (!properties)
        return nullptr;
    if (!PropertiesReader(archive, name).read(*properties)) {
        delete_object(allocator, properties);
        return nullptr;
    }
    return properties;
}

// Needs the same allocator that was passed at loading. The global pointer is not touched here.
void unload_physics_properties_resource(void*, void* data, Allocator& allocator,
                                        RenderResourceContext*) {
    delete_object(allocator, static_cast<PhysicsProperties*>(data));
}

} // namespace korvalin
