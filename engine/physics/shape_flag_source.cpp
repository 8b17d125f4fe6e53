/*
 * Works out, shape by shape, whether an actor's shape is a trigger, collides, is seen by queries
 * and has contact response. Both classes derive this anew at each question, one in answer() and
 * the other in flags(), and their public methods pick a single value from it. The global physics
 * properties are looked up at that moment and nothing is kept between calls.
 */
#include "physics/shape_flag_source.h"

#include "physics/physics_properties.h"
#include "physics/unit_actor_template.h"

namespace korvalin {

// A binary search, so the table must be sorted by actor index, then shape index. With records
// (0,0), (0,1), (2,0), looking for (0,1) tries place 1, then 0, and ends with lo at 1.
ShapeTemplateFlags::Answer ShapeTemplateFlags::answer(u32 shape) const {
    UnitPhysicsTable<UnitPhysicsShapeRecord> shapes = unit_physics_shape_table(data_);
    // The first record not below (actor, shape).
    u32 lo = 0, hi = shapes.count;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        UnitPhysicsShapeRecord record = shapes[mid];
        bool below = record.actor_index < actor_index_ ||
                     (record.actor_index == actor_index_ && record.shape_index < shape);
        if (below)
            lo = mid + 1;
        else
            hi = mid;
    }
    UnitPhysicsShapeRecord record{actor_index_, shape, 0,
                                  unit_shape_collides | unit_shape_queryable};
    bool found = lo < shapes.count && shapes[lo].actor_index == actor_index_ &&
                 shapes[lo].shape_index == shape;
    if (found) {
        record = shapes[lo];
        UnitPhysicsTable<UnitPhysicsOverride> overrides = unit_physics_shape_overrides(data_);
        for (u32 i = 0; i < overrides.count; ++i) {
            UnitPhysicsOverride entry = overrides[i];
            if (entry.object_index != record.shape_id)
                continue;
            // The first override for the shape decides. An id of 0 ends the search and leaves the
            // answer to the record's default word.
            if (entry.id == 0)
                break;
            ShapeTemplate shape_template = default_shape_template;
            if (const PhysicsProperties* properties = global_physics_properties())
                properties->shape_template(entry.id, shape_template);
            // A template with only the trigger flag is a trigger and also collides here, unlike in
            // UnitShapeFlags::collides.
            u32 flags = shape_template.flags;
            return {(flags & shape_template_trigger) != 0,
                    (flags & shape_template_no_simulation) == 0,
                    (flags & shape_template_no_scene_queries) == 0,
                    (flags & shape_template_no_contact_response) == 0};
        }
    }
    // A word of 6 has bits 1 and 2 set: it collides and is queryable, but is no trigger.
    u32 word = record.default_flags;
    return {(word & unit_shape_trigger) != 0, (word & unit_shape_collides) != 0,
            (word & unit_shape_queryable) != 0, true};
}

bool ShapeTemplateFlags::is_trigger(u32 shape) const {
    return answer(shape).trigger;
}

bool ShapeTemplateFlags::collides(u32 shape) const {
    return answer(shape).collides;
}

bool ShapeTemplateFlags::is_queryable(u32 shape) const {
    return answer(shape).queryable;
}

bool ShapeTemplateFlags::has_contact_response(u32 shape) const {
    return answer(shape).contact_response;
}

u32 UnitShapeFlags::flags(u32 shape) const {
    ShapeTemplate shape_template = default_shape_template;
    const PhysicsProperties* properties = global_physics_properties();
    // For an index past the shapes, or without properties, the default template's flags are
    // returned.
    if (properties && shape < actor_->shapes.size())
        properties->shape_template(actor_->shapes[shape].shape_template, shape_template);
    return shape_template.flags;
}

bool UnitShapeFlags::is_trigger(u32 shape) const {
    return flags(shape) & shape_template_trigger;
}

bool UnitShapeFlags::collides(u32 shape) const {
    return !(flags(shape) & (shape_template_trigger | shape_template_no_simulation));
}

bool UnitShapeFlags::is_queryable(u32 shape) const {
    return !(flags(shape) & shape_template_no_scene_queries);
}

bool UnitShapeFlags::has_contact_response(u32 shape) const {
    return !(flags(shape) & shape_template_no_contact_response);
}

} // namespace korvalin
