-- A short movie playing in the world: looping, its audio (a tone) played through the sound event
-- "movie" at the world's global source, so it is heard wherever the listener is. Its frames are
-- decoded every frame the world updates; a gui would show them.
local IntroMovie = {}
IntroMovie.__index = IntroMovie

function IntroMovie.new(world)
    local self = setmetatable({ world = world }, IntroMovie)
    self.player = World.create_video_player(world, "movies/intro", true)
    -- A run of a fixed number of frames (the tests') holds the movie on its first frame: the
    -- player steps by real time, which would make its pictures differ from run to run.
    if os.getenv("KORVALIN_SAMPLE_FRAMES") then
        VideoPlayer.set_playback_speed(self.player, 0)
    end
    local playing = VideoPlayer.trigger_orvella_event(self.player, World.orvella_world(world),
        "movie")
    print(string.format("video: movies/intro, %d frames, audio %s, %s",
        VideoPlayer.number_of_frames(self.player),
        VideoPlayer.has_audio(self.player) and "yes" or "no",
        playing >= 0 and "heard" or "not heard"))
    return self
end

-- Where the movie stands, before its world goes.
function IntroMovie:report()
    print(string.format("video: at frame %d after %d loop(s)",
        VideoPlayer.current_frame(self.player), VideoPlayer.times_looped(self.player)))
end

return IntroMovie
