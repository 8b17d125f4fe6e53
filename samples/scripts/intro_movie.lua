-- A short movie playing in the world: looping, its audio (a tone) played through the sound event
-- "movie" at the world's global source, so it is heard wherever the listener is. Its frames are
-- decoded every frame the world updates; a gui would show them. The player advances by the
-- frame's wall time times its playback speed; the script sets the speed every frame so that it
-- advances by the world's step instead, and a given frame of the game shows the same picture of
-- the movie however long the frames took to draw.
local IntroMovie = {}
IntroMovie.__index = IntroMovie

function IntroMovie.new(world)
    local self = setmetatable({ world = world }, IntroMovie)
    self.player = World.create_video_player(world, "movies/intro", true)
    self.wall_time = Application.time_since_launch()
    local playing = VideoPlayer.trigger_orvella_event(self.player, World.orvella_world(world),
        "movie")
    print(string.format("video: movies/intro, %d frames, audio %s, %s",
        VideoPlayer.number_of_frames(self.player),
        VideoPlayer.has_audio(self.player) and "yes" or "no",
        playing >= 0 and "heard" or "not heard"))
    return self
end

-- Called every frame before the world updates, with the step the world takes. The wall time the
-- frame took is what the application has counted since the last frame.
function IntroMovie:update(step)
    local now = Application.time_since_launch()
    local wall = now - self.wall_time
    self.wall_time = now
    VideoPlayer.set_playback_speed(self.player, wall > 0 and step / wall or 0)
end

-- Where the movie stands, before its world goes.
function IntroMovie:report()
    print(string.format("video: at frame %d after %d loop(s)",
        VideoPlayer.current_frame(self.player), VideoPlayer.times_looped(self.player)))
end

return IntroMovie
