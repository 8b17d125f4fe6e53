// VideoPlayer: one movie played into plane textures that guis show.
//
// Made and destroyed by its world's GuiWorld (create_video_player, destroy_video_player), which
// owns it; main thread only.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// Stands in until video is built: a player keeps its movie's name and its loop flag and shows
// nothing.
class VideoPlayer {
public:
    explicit VideoPlayer(u64 name) : name(name) {}
    virtual ~VideoPlayer() = default;
    virtual void set_loop(bool value) { loop = value; }

    u64 name; // IdHash64 of the movie
    bool loop = true;
};

} // namespace korvalin
