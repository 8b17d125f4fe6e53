// The "animation" clip from text: statements one a line (statements.h).
//
//   length SECONDS                     the clip's length
//   bones N                            the bone count (otherwise one above the highest bone
//                                      keyed, at least 1)
//   keys packed|raw                    how key records are written (packed when absent)
//   initial packed|raw                 the initial keys' format (as the keys when absent)
//   marker TIME ID                     a sync marker; ID is a name (its 32-bit id) or "#" and 8
//                                      hexadecimal digits
//   event TIME NAME                    an animation event
//   position BONE TIME X Y Z [raw|packed]
//   rotation BONE TIME X Y Z W [raw|packed]
//
// A bone's first position and first rotation are its initial keys and must be at time 0; a bone
// without them starts at the origin with the identity rotation. Each sequence's keys come in
// increasing time. Packed positions are quantised in [-10, 10], packed rotations are normalised
// and stored as their three smallest components, packed times as whole milliseconds below 2^20,
// packed bones below 1024; raw keys keep their numbers as written.
//
// Markers are sorted by time. The records are written in the order the decoder needs them: an
// event at its time, key j of a sequence at the time of key j - 2 (as the decoder reads that
// time back), keys 1 and 2 at 0; records needed at one time keep the order of their lines; the end
// record last. The trailing block is empty.
//
// Tool code: std::invalid_argument naming the line for text that cannot be written.
#pragma once

#include <string>

namespace korvalin::data_writer {

std::string write_animation(const std::string& text);

} // namespace korvalin::data_writer
