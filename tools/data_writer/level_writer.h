// "level" resource blocks from text: one statement a line (statements.h), each adding a record to
// one of the block's tables; a table nothing names is written empty. Names become IdHash32 ids
// (IdHash64 where the block keeps a resource name). Rotations are X,Y,Z,W quaternions (identity
// by default), scales default to 1,1,1, positions to 0,0,0; sets=A,B lists object sets by name.
//
//   background N                  the last N units are background units
//   unit ID UNIT [material=NAME] [position=] [rotation=] [scale=] [sets=]
//                                 ID is a whole number (the unit's id in the level)
//   override NODE [position=] [rotation=] [scale=]
//                                 an orientation override of the last unit
//   unit_data KEYS KIND [VALUE...] a data entry of the last unit, as data below
//   data KEYS KIND [VALUE...]     a level data entry: KEYS dotted (outer.inner.key), KIND bool,
//                                 float or string (the remaining words joined by blanks); KEYS
//                                 "-" with no KIND writes an empty entry
//   light UNIT NAME [color=R,G,B] [intensity=F] [falloff=START,END,EXPONENT]
//         [spot=START,END,EXPONENT] [flags=N] [type=N] [material=NAME]
//   box LABEL [position=] [rotation=] half=X,Y,Z [node=N] [actor=NAME] [shape=NAME] [sets=]
//                                 LABEL names the box for the text's reader only
//   link UNIT NODE                a flow unit link
//   effect NAME [position=] [rotation=] [scale=] [start] [sets=]
//   spline NAME points=X,Y,Z,...
//   volume NAME [position=] [rotation=] min=X,Y,Z max=X,Y,Z polygon=X,Y,... [triangle=W:A,B,C]...
//          [total=F]              total defaults to the sum of the triangle weights
//   object_set NAME               declares a set: names are written in declaration order
//   nested ID LEVEL [position=] [rotation=] [scale=]
//   sound_scape_source EVENT [position=] [rotation=] [radius=R | half=X,Y,Z] [range=F]
//         [positioning=closest_to_listener|random_in_shape|random_around_listener|
//         not_positioned|N] [min_distance=F] [max_distance=F] [min_wait=F] [max_wait=F] [sets=]
//                                 a sound-scape source (a sphere, or a box with half extents);
//                                 range and max_distance default to 10, the others to 0
//   sound_scape_sets ENTRY SETS   the object sets of a sound-scape entry (by index)
//   story NAME HEX                a story's bytes
//   story NAME [start=F] [end=F]  a story made of the channel and event statements that follow
//                                 (story_writer.h)
//   scatter_brush ... | scatter_instance ... | scatter_brush_count N
//                                 the scatter block from the scatter writer's statements
//                                 (scatter_writer.h) without their prefix
//   scatter HEX | sound_scape HEX | navigation HEX
//                                 the blocks of other subsystems, as bytes; a sound scape's
//                                 first word is its entry count (hex or sound_scape_source
//                                 lines, not both); navigation bytes are for blocks damaged on
//                                 purpose
//   prototype | volume_geometry | flow | navigation
//                                 the lines up to a line "end" are a unit resource's text
//                                 (unit_writer.h), the level's flow graph (flow_writer.h; a
//                                 level without a flow gets an empty graph) or its navigation
//                                 mesh (navigation_writer.h)
//   word0 N                       the header word the engine does not read
//
// Every table starts on an 8-byte boundary. Tool code: std::invalid_argument naming the line for
// what cannot be read.
#pragma once

#include <cstdint>
#include <string>

namespace korvalin::data_writer {

std::string level_resource(const std::string& text);

// Header word offsets, for tests that damage one table.
enum LevelHeaderWord : uint32_t {
    level_unit_count = 4,
    level_background_count = 8,
    level_unit_data_table = 12,
    level_light_overrides = 16,
    level_prototype_offset = 20,
    level_prototype_size = 24,
    level_flow = 28,
    level_flow_instance = 32,
    level_box_count = 36,
    level_boxes = 40,
    level_link_count = 44,
    level_links = 48,
    level_navigation = 52,
    level_data = 56,
    level_effect_count = 60,
    level_effects = 64,
    level_spline_count = 68,
    level_splines = 72,
    level_volume_count = 76,
    level_volumes = 80,
    level_volume_geometry_count = 84,
    level_volume_geometries = 88,
    level_object_set_count = 92,
    level_object_set_names = 96,
    level_unit_sets = 100,
    level_effect_sets = 104,
    level_box_sets = 108,
    level_sound_scape_sets = 112,
    level_nested_count = 116,
    level_nested = 120,
    level_scatter = 124,
    level_sound_scape = 128,
    level_stories = 132,
};

} // namespace korvalin::data_writer
