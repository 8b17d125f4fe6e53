// "unit" resource bodies from text: one statement a line (statements.h), each adding a record to
// one of the body's sections; a section nothing names is written empty, so a description names
// only what it needs. Names become IdHash32 ids (64-bit where the body keeps a resource name);
// a word list ("1,2.5,3") writes each word as a u32 when it is a whole number, else as an f32.
//
//   byte_order big                    every value byte-swapped (blobs stay as written)
//   node NAME [parent=I] [position=X,Y,Z] [scale=X,Y,Z] [kind=K]
//                                     identity rotation; the world matrix follows the parent
//   mesh [vertices=FLOATS|vertex_bytes=HEX] [stride=N] [vertex_count=N] [indices=LIST]
//        [index32] [index_count=N] [channel=SEMANTIC:TYPE[:INDEX[:STREAM[:INSTANCED]]]]...
//        [batch=A,B,C,D]... [bounds=7 FLOATS] [material=TEXT]... [words=A,B,A,B]
//                                     counts default to what the data holds; words are the
//                                     vertex and the index stream's two carried words
//        [tree=N]                     a triangle tree of at most N triangles a leaf
//                                     (triangle_tree.h) in the mesh extra data, each triangle
//                                     with the material index of the batch that draws it
//        [source=box:X,Y,Z|source=obj:PATH|source=convex:PATH]
//                                     vertices (position, normal, texture coordinate), their
//                                     channels, indices and bounds from a generated box, an OBJ
//                                     file or a convex mesh's cooking text (mesh_source.h); with
//                                     a material and no batch, one
//                                     batch draws it whole
//   skin [matrices=N] [indices=LIST] [list=LIST]...
//   skinned_mesh NAME bones=NODE,... limb=FROM:TO:WIDTH... [material=TEXT] [node=I] [flags=N]
//                                     a mesh skinned over the named nodes (its bones, in the
//                                     order of the unit's "bones" resource, at most 32): per
//                                     limb a box WIDTH across from node FROM (a bone) to node
//                                     TO, bound to FROM's bone, its corners at FROM sharing
//                                     half their weight with the parent node's bone; vertices
//                                     of position, normal, texture coordinate, BLENDINDICES
//                                     and BLENDWEIGHTS (four floats each), one batch; with it
//                                     a skin (inverse bind matrices from the nodes as they
//                                     stand, one bone set of every bone) and a mesh template
//                                     NAME on node I (0)
//   simple_animation HEX | animation_group NAME [nodes=LIST]
//   mesh_template NAME [node=I] [mesh=REF] [skin=REF] [flags=N]
//   actor NAME [template=NAME] [node=NAME] [mass=F] [events=6 WORDS] [create=0|1]
//   shape [kind=K] [material=NAME] [template=NAME] [position=X,Y,Z] [cooked=HEX|cook=PATH]
//         [further=N] [params=WORDS]  a shape of the last actor; params as its kind stores them;
//                                     cook=PATH cooks a mesh or height field from a cooking text
//                                     (physics_cooking.h) by the shape's kind
//   camera NAME [node=I] [near=F] [far=F] [fov=F] [projection=N]
//   light NAME [node=I] [settings=7 FLOATS after the colour] [color=R,G,B] [type=N] [flags=N]
//         [material=NAME]
//   lod NAME [node=I] [step=A,B:MESHES]... [bounds=7 FLOATS] [further=N]
//   terrain [words=C,A,B] [flags=N] [bounds=6 FLOATS] [patch=6 WORDS]... [material=NAME]
//           [extra=HEX] [height_map=PNG [depth=N] [height_field=NAME]]
//                                     height_map builds the patch tree in place of patch=: full
//                                     to depth N (0), each node's heights from the texels under
//                                     its square, red 0 to 255 running from 0 to the bounds'
//                                     height (max z - min z), the map's columns along x and rows
//                                     along y, both from the bounds' lower corner; the map's
//                                     heights fill the extra data (render_objects/terrain_data.h).
//                                     height_field adds a static physics actor NAME on the root
//                                     node with a height field of the map's size over the bounds
//                                     (the first and last texels on the bounds' edges, where
//                                     the terrain's vertex stage draws them), flat as written:
//                                     the terrain gives it its heights when a unit is spawned
//   layer [texture=NAME] [word=N] [kind=N] [materials=4 NAMES] [property=NAME:4 WORDS]...
//         [slot=SUB_LAYER:SLOT:UNIT:MESH:DENSITY]...
//                                     a layer of the last terrain; a slot names a mesh of another
//                                     unit resource (UNIT empty: an empty slot)
//   joint NAME [create=0|1] [actors=A,B] [frames=24 FLOATS] [break=F,T] [further=N] [type=N]
//         [params=WORDS]
//   mover NAME [height=F] [radius=F] [filter=NAME] [slope=F] [events=A,B]
//   name_pair ID FIRST SECOND | has_bones | state_machine NAME
//   flow STATEMENT                    a line of the unit's flow graph in the flow writer's text
//                                     (flow_writer.h); the lines together give the graph and its
//                                     instance defaults, in place of flow_data and flow_instance
//   script_data HEX | flow_data HEX | flow_instance HEX | mesh_extra HEX | discarded_physics HEX
//   physics_data HEX | extra HEX | default_material NAME
//   physics_material | physics_mesh | physics_actor | physics_shape | physics_joint |
//   physics_reference ...             the unit physics data from text (unit_physics_writer.h),
//                                     in place of physics_data; an actor's position defaults to
//                                     its node's
//   visibility_group NAME [meshes=LIST]
//   vehicle [words=...] ...            see unit_writer.cpp for its options; wheel for its wheels
//   simple_vehicle NAME [type=wheeled|tank] [tank_model=standard|special] [size=X,Y,Z]
//        [wheels=N] [wheel_size=RADIUS,WIDTH] [height=F] [mass=F] [actor_template=NAME]
//        [chassis_shape=NAME] [wheel_shape=NAME] [material=NAME] [tire_type=NAME] [create=0|1]
//                                     a drivable body from a few numbers: a node "chassis" at
//                                     height (the root, or under node 0 when there are nodes),
//                                     nodes "wheel_0"... under it, an actor NAME (actor_template
//                                     "vehicle" unless named) of a convex chassis box of full size
//                                     X,Y,Z (2,4,0.5) and one convex box per wheel, the shapes on
//                                     their nodes under the two shape templates, and a vehicle
//                                     description of typical car numbers: N wheels (4, tank 6) in
//                                     left-right pairs, front, rear, then the middle ones from
//                                     the front; a tank's model is "special" unless named; create=1
//                                     makes the vehicle when the unit is spawned
//
// Tool code: std::invalid_argument naming the line for what cannot be read.
#pragma once

#include <string>

namespace korvalin::data_writer {

// base: the folder an OBJ source's relative path starts from (the current one when empty).
std::string unit_resource(const std::string& text, const std::string& base = "");

} // namespace korvalin::data_writer
