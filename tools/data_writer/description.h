// The description file of the data writer: a plain text list of the resources of one package,
// one statement a line. Words are separated by blanks; a line whose first word starts with "#"
// is a comment, as is an empty line.
//
//   package NAME                  the package; its bundle is named by the id of NAME
//   property NAME...              appends to the current part's property list ("-": an empty
//                                 bundle slot)
//   patch                         what follows belongs to the next patch of the package
//   resource TYPE NAME [SOURCE]   a resource; with SOURCE, one variant without properties
//                                 holding those bytes; without, none yet (a missing resource)
//   variant [PROPERTY...]         a further variant of the last resource, for those properties
//   data SOURCE                   the last variant's data
//   stream SOURCE                 the last variant's stream data
//   dlc NAME                      the package is the content of the downloadable pack NAME (the
//                                 rest of the line): a descriptor for it goes into "dlc"
//
// A mod is described like a package, with a mod line in place of the package line; its
// resources go into its bundle in the "mods" folder (mod_writer.h):
//   mod FILE                      the mod's bundle file name
//   description SOURCE            the mod's description
//   offer PACKAGE                 a package the mod offers; lists lines follow
//   lists TYPE NAME               a resource of the last offer, the mod's own or the game's
//
// SOURCE is one of:
//   text TEXT                     the rest of the line as it stands, after one blank
//   hex DIGITS...                 bytes in hexadecimal; blanks between them are ignored
//   file PATH                     the bytes of a file; a relative path starts at the
//                                 description's directory
//   lua PATH                      a Lua source file (found as for file) compiled to bytecode
//                                 and stored as a "lua" resource (lua_chunk.h); the chunk is
//                                 named "@PATH" as written
//   triangle_mesh PATH            a text file of physics geometry (physics_cooking.h), found
//   convex_mesh PATH              as for file, stored in its cooked form
//   height_field PATH
//   physics_properties PATH       a text file of physics properties
//                                 (physics_properties_writer.h), found as for file, stored as the
//                                 "physics_properties" resource
//   mouse_cursor PATH             a text file of a cursor image (mouse_cursor.h), found as for
//                                 file, stored as the "mouse_cursor" resource
//   orvella_master PATH           a sound project from its text (orvella_master.h)
//   unit PATH                     a unit resource body from its text (unit_writer.h)
//   flow PATH                     a "flow" resource from its text (flow_writer.h)
//   level PATH                    a "level" resource from its text (level_writer.h)
//   orvella_bank PATH             a bank of sounds from its text (orvella_bank.h); its streamed
//                                 sounds become the variant's stream data, and relative paths
//                                 in it start at its own directory
//   texture PATH                  a "texture" resource from its text (texture_writer.h); paths
//                                 in it start at its own directory
//   font PATH                     a "font" resource from its text (font_writer.h): listed
//                                 glyphs, or baked from a TrueType file (paths in it start at
//                                 its own directory)
//   font_texture PATH             the glyph texture of a baked font's text, a "texture"
//   shader_library PATH           a "shader_library" from its text (shader_library_writer.h),
//   shader PATH                   or a stand-alone "shader"; HLSL paths in it start at its own
//                                 directory
//   shader_library_group NAME...  a "shader_library_group" listing those libraries
//   material PATH                 "material" resources from their text (material_writer.h),
//                                 found as for file
//   particles PATH                a "particles" effect from its text (particle_effect_writer.h),
//                                 found as for file
//   config PATH                   SJSON text compiled into configuration data
//                                 (config_writer.h), found as for file
//   animation PATH                an "animation" clip from its text (animation_writer.h)
//   bones PATH                    a "bones" resource from its text (bones_writer.h)
//
// Names follow data_writer.h ("#" and 16 hexadecimal digits: that id itself).
//
// Example:
//   package boot
//   property high_quality
//   resource lua boot lua scripts/boot.lua
//   resource texture logo
//   variant
//   data file logo.dds
//   variant high_quality
//   data file logo_hq.dds
//   stream file logo_hq.mips
//
// Failure: std::invalid_argument naming the line; a file that cannot be read is one too, and so
// is a Lua source that does not compile ("line N: PATH:LINE: message").
#pragma once

#include "tools/data_writer/data_writer.h"

namespace korvalin::data_writer {

// Reads a description; relative file paths start at base_directory.
Package parse_description(const std::string& text, const std::string& base_directory);
Package read_description(const std::string& path);

} // namespace korvalin::data_writer
