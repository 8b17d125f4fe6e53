// Stories from text, for the level writer: a story's channels (curves over a unit's node or
// property) and event tracks become the bytes the storyteller plays.
//
//   node_channel UNIT NODE CHANNEL keys=KEYS [interpolation=N] [pre=N] [post=N]
//                                 NODE a name, or 0 for node 0; CHANNEL 0-9 (position x-z,
//                                 scale x-z, angles x-z, quaternion)
//   property_channel UNIT PATH keys=KEYS [interpolation=N] [pre=N] [post=N]
//                                 PATH dotted names, up to six (lights.sun.color.x); 0 is no name
//   event_track ID TIMES [cursor=N] TIMES comma-separated, increasing; cursor defaults to 0
//
// KEYS is key,key,... with each key TIME:VALUE:VALUE...; every key carries as many values.
// interpolation is 0 linear (default), 1 quaternion, 2 Hermite (value:in:out).
//
// Tool code: std::invalid_argument for what cannot be read.
#pragma once

#include "tools/data_writer/statements.h"

#include <string>

namespace korvalin::data_writer {

class StoryText {
public:
    StoryText(float start, float end) : start_(start), end_(end) {}

    // False when the statement is not one of a story's.
    bool statement(Statement& s);
    std::string bytes() const;

private:
    struct Channel {
        uint32_t words[9] = {}; // kind, unit, node, path[6]
        uint32_t curve[5] = {}; // interpolation, keys, values per key, pre, post
        uint32_t key_offset = 0;
    };
    void add_channel(Channel channel, const Statement& s);

    float start_, end_;
    std::vector<Channel> channels_;
    std::vector<float> keys_;
    std::string events_;
    uint32_t event_count_ = 0;
};

} // namespace korvalin::data_writer
