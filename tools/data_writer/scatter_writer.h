// Level scatter blocks from text: one statement a line (statements.h).
//
//   brush UNIT spawn_distance=F [unspawn_distance=F] [fade=pop|slide_z|scale|N] [fade_range=F]
//         [fade_from=F] [fade_to=F] [pool_size=N] [preheat] [fixed_density]
//                                 a brush's 40-byte settings; unspawn_distance defaults to the
//                                 spawn distance, the fade values to those of make_brush for the
//                                 method (range 5; SLIDE_Z -2 to 0, SCALE 0 to 1), pool_size to -1;
//                                 fixed_density clears user_setting_density (set by default)
//   instance ID [position=X,Y,Z] [rotation=X,Y,Z,W]
//                                 an instance of the last brush, in level space
//   brush_count N                 the count the block states, for blocks damaged on purpose
//   count=N, offset=N on a brush  its instance count and array offset as stated, likewise
//
// The block: u32 brush count, 48-byte brush records (settings, instance count, offset of the
// instance array from the block's start), then each brush's 32-byte instance records (position,
// u32 id, rotation) in brush order. Tool code: std::invalid_argument naming the line for what
// cannot be read.
#pragma once

#include <string>

namespace korvalin::data_writer {

std::string scatter_block(const std::string& text);

} // namespace korvalin::data_writer
