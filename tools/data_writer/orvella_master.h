// The compiled sound project (an "orvella_master" resource) from a text description, one
// statement a line; "#" starts a comment line. Names are hashed as the engine hashes them (buses,
// events, environments, parameters: the high 32 bits of the name's 64-bit id; sounds: the 64-bit
// id). Nodes, buses, curves and bindings are named in the text and may be used before the line
// that defines them; nodes are numbered in the order they are defined.
//
//   bus NAME [parent=BUS] [volume=DB] [pitch=CENTS] [reverb=DB]
//   curve NAME POSITION:VALUE...                      a distance curve (ascending positions)
//   binding NAME parameter=NAME target=volume|volume_percent|pitch keys=P:V,P:V...
//           [range=R] [next=BINDING]                  one link of a parameter-binding chain
//   sound NAME sound=SOUND bus=BUS curve=CURVE [loop] [volume=MIN,MAX] [pitch=MIN,MAX]
//         [reverb=F] [range=M] [spread=M] [directional=K] [centre=F] [binding=BINDING]
//   random NAME [mode=N] NODE:WEIGHT...
//   silence NAME SECONDS
//   switch NAME case=NODE[:CONDITIONS]... [default=NODE]
//         CONDITIONS: groups split by "|", conditions in a group by ","; a condition is
//         PARAMETER OPERATOR VALUE with == != < <= > >=, VALUE a number or 'NAME' (the bits of
//         that name's 32-bit id); a case matches when every condition of one group holds
//   sustain NAME loop=NODE [start=NODE] [end=NODE] [start_threshold=S] [start_fade_delay=S]
//           [start_fade=S] [loop_fade_in=S] [loop_threshold=S] [loop_fade_delay=S] [loop_fade=S]
//           [release_delay=S] [release=S] [end_fade_in=S]
//   event NAME [instances=N] [steal=oldest|farthest|none] [distance=M]
//   action play NODE [delay=S] [follow] [stop_with_source]      actions of the last event
//   action stop|release NODE [delay=S]
//   action pause|resume NODE [delay=S] [fade=S]
//   environment NAME [wet_dry_mix=..] [room=..] [room_hf=..] [room_rolloff_factor=..]
//               [decay_time=..] [decay_hf_ratio=..] [reflections=..] [reflections_delay=..]
//               [reverb=..] [reverb_delay=..] [diffusion=..] [density=..] [hf_reference=..]
//
// Defaults: bus levels 0, no parent; sound volume and pitch 1,1, reverb 0, range 50, spread 0,
// directional 1, centre 0; binding range 1; event instances unlimited, steal none, no maximum
// distance; sustain times 0; environments the default I3DL2 room. A binding's uses-distance flag
// is set when its chain has a link on the parameter "distance".
//
// Layout: the header, then the bus, distance-curve, node, event, environment and
// parameter-binding sections in that order, every record on a 4-byte boundary.
//
// Tool code: std::invalid_argument naming the line for what cannot be written (an unknown word
// or name, a malformed number, a curve without keys).
#pragma once

#include <cstdint>
#include <string>

namespace korvalin::data_writer {

std::string orvella_master(const std::string& text);

} // namespace korvalin::data_writer
