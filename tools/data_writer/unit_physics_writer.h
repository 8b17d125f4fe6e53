// Unit physics data from text: the block a unit resource carries after its actor templates, with
// a shared collection (materials and meshes), a per-unit collection (actors, their shapes and
// joints; platform/physx/collection_format.h), the actor, joint, shape and override tables and the
// 128-byte footer the engine reads them through. Statements (statements.h), in a unit's text or
// alone:
//
//   physics_material NAME [static=F] [dynamic=F] [restitution=F] [combine=F,R] [override=NAME]
//                     combine modes 0 average, 1 min, 2 multiply, 3 max; override names a
//                     properties material whose values replace these when a world reads the data
//   physics_mesh NAME kind=convex|triangle|height_field (cook=PATH | box=X,Y,Z | flat=C,R)
//                     cooked from a cooking text (physics_cooking.h), a convex box, or a height
//                     field of C columns and R rows at height 0
//   physics_actor NAME [kind=static|dynamic|kinematic] [node=NAME] [position=X,Y,Z] [create=0|1]
//                     [mass=F] [damping=L,A] [velocity=X,Y,Z] [angular=X,Y,Z] [events=6 WORDS]
//                     [no_gravity]; position defaults to the node's (when the unit has it);
//                     the node defaults to the actor's name
//   physics_shape KIND [size=FLOATS] [mesh=NAME] [scale=X,Y,Z] [material=NAME] [position=X,Y,Z]
//                     [rotation=X,Y,Z,W] [masks=A,B] [trigger] [no_collision] [no_query]
//                     [no_response] [override=NAME]
//                     a shape of the last actor; KIND sphere (size=R), box (size=HX,HY,HZ),
//                     capsule (size=R,HH), plane, convex, triangle, height_field (size=H,R,C
//                     scales); masks are the filter's two 64-bit masks (all bits by default);
//                     override names a properties shape template; the material defaults to the
//                     first one (a default material is made when there is none)
//   physics_joint NAME actors=A[,B] anchor=X,Y,Z [cone=RADIANS] [break=F,T]
//                     a spherical joint at a point of the unit; an empty first actor or a single
//                     one joins the other to the world, which is re-anchored where the unit is
//                     spawned
//   physics_reference X,Y,Z
//                     the data's reference matrix: a translation
//
// Tool code: std::invalid_argument naming what cannot be read (an unknown name, a shape before an
// actor, a kind without its size or mesh).
#pragma once

#include "tools/data_writer/statements.h"

#include <functional>
#include <memory>
#include <string>

namespace korvalin::data_writer {

class UnitPhysicsWriter {
public:
    // node_position: a unit node's position by its IdHash32 name, false when there is none.
    using NodePosition = std::function<bool(uint32_t name, float position[3])>;

    UnitPhysicsWriter(std::string base, NodePosition node_position);
    ~UnitPhysicsWriter();

    // False for a statement that is not one of the above.
    bool statement(const Statement& s);
    bool empty() const;
    std::string write() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The block from a text of the statements above alone.
std::string unit_physics_data(const std::string& text, const std::string& base = "");

} // namespace korvalin::data_writer
