// ShapeFlagSource: what an actor asks, shape by shape, when its collision, query or contact
// response is switched back on: whether the shape is a trigger, collides, is seen by queries and
// has contact response. ShapeTemplateFlags answers for an actor of a unit's physics data.
//
// Owned by its Actor, which destroys it (through the world's allocator) when it is freed. Main
// thread. Shape indices are the actor's shape order.
#pragma once

#include "physics/unit_physics_data.h"

namespace korvalin {

struct UnitActorTemplate;

class ShapeFlagSource {
public:
    virtual ~ShapeFlagSource() = default;
    virtual bool is_trigger(u32 shape) const = 0;
    virtual bool collides(u32 shape) const = 0;
    virtual bool is_queryable(u32 shape) const = 0;
    virtual bool has_contact_response(u32 shape) const = 0;
};

// A shape of actor actor_index of unit physics data: its record in the shape table, by (actor
// index, shape index). An override naming a non-zero shape template answers from that template
// of the global physics properties (trigger: flag 32; collides: not flag 1; queryable: not flag 8;
// contact response: not flag 4); otherwise the record's default word does (trigger: bit 0;
// collides: bit 1; queryable: bit 2), with contact response. A shape without a record answers as
// a plain solid shape: it collides and is queryable.
class ShapeTemplateFlags final : public ShapeFlagSource {
public:
    ShapeTemplateFlags(const UnitPhysicsData& data, u32 actor_index)
        : data_(data), actor_index_(actor_index) {}

    bool is_trigger(u32 shape) const override;
    bool collides(u32 shape) const override;
    bool is_queryable(u32 shape) const override;
    bool has_contact_response(u32 shape) const override;

private:
    struct Answer {
        bool trigger, collides, queryable, contact_response;
    };
    Answer answer(u32 shape) const;

    UnitPhysicsData data_;
    u32 actor_index_;
};

// A shape of an actor template of a unit resource: the template the shape names in the global
// physics properties answers (trigger: flag 32; collides: neither flag 32 nor flag 1; queryable:
// not flag 8; contact response: not flag 4). A shape index past the template's shapes, or a
// template the properties lack, answers as a plain solid shape. The template is the resource's
// and outlives the actor.
class UnitShapeFlags final : public ShapeFlagSource {
public:
    explicit UnitShapeFlags(const UnitActorTemplate& actor) : actor_(&actor) {}

    bool is_trigger(u32 shape) const override;
    bool collides(u32 shape) const override;
    bool is_queryable(u32 shape) const override;
    bool has_contact_response(u32 shape) const override;

private:
    u32 flags(u32 shape) const;

    const UnitActorTemplate* actor_;
};

} // namespace korvalin
