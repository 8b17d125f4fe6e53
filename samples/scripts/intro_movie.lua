-- A short movie playing in the world: looping, its audio (a tone) played through the sound event
-- "movie" at the world's global source, so it is heard wherever the listener is. Its frames are
-- decoded every frame the world updates; a gui would show them. The player advances by the
-- frame's measured time (the dt the game's update is given, which the world hands its players)
-- times its playback speed; the script sets the speed every frame so that it advances by the
-- world's step instead, and a given frame of the game shows the same picture of the movie, and
-- plays the same sound, however long the frames took to draw.
local IntroMovie = {}
IntroMovie.__index = IntroMovie

function IntroMovie.new(world)
    local self = setmetatable({ world = world }, IntroMovie)
    self.player = World.create_video_player(world, "movies/intro", true)
    local playing = VideoPlayer.trigger_orvella_event(self.player, World.orvella_world(world),
        "movie")
    print(string.format("video: movies/intro, %d frames, audio %s, %s",
        VideoPlayer.number_of_frames(self.player),
        VideoPlayer.has_audio(self.player) and "yes" or "no",
        playing >= 0 and "heard" or "not heard"))
    return self
end

-- Called every frame before the world updates, with the step the world takes and the frame's
-- measured time.
-- A run of a fixed number of frames (the tests') holds the movie on its first frame: the player
-- decodes on a thread of its own, and when a decoded frame and its sound arrive depends on that
-- thread, which would make the tests' pictures and sound differ from run to run.
local HOLD = os.getenv("KORVALIN_SAMPLE_FRAMES") ~= nil
function IntroMovie:update(step, dt)
    VideoPlayer.set_playback_speed(self.player, (not HOLD and dt > 0) and step / dt or 0)
end

-- Where the movie stands, before its world goes.
function IntroMovie:report()
    print(string.format("video: at frame %d after %d loop(s)",
        VideoPlayer.current_frame(self.player), VideoPlayer.times_looped(self.player)))
end

return IntroMovie
