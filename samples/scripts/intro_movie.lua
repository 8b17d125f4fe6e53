-- A short movie playing in the world: looping, shown on a screen on the shed's front wall (a world
-- gui whose video quad reads the player) and in the overlay's corner. Its audio, a tone on its
-- first frame, is played through the sound event "movie" at the world's global source, so it is
-- heard wherever the listener is, once: the event is stopped before the movie loops. Its frames
-- are decoded as the world updates. The player advances by the frame's measured time (which the
-- world hands its players) times its playback speed; the script sets the speed every frame so
-- that it advances by the world's step instead, and a given frame of the game shows the same
-- picture of the movie however long the frames took to draw. The measured time is the step of the
-- application's clock since the last update: the dt the game's update is given is clamped and
-- smoothed, and can differ from it.
local IntroMovie = {}
IntroMovie.__index = IntroMovie

-- The screen: 1.6 x 1.2 m, its lower left corner 0.7 m up the shed's front wall (the shed stands
-- at (6.5, 8), its walls 3 wide and 2.4 deep: levels/shed.level), a hair in front of the wall.
local SCREEN_CORNER = { 5.7, 6.78, 0.7 }
local SCREEN_WIDTH, SCREEN_HEIGHT = 1.6, 1.2
-- The gui's own units over the screen, the movie's size in pixels.
local GUI_WIDTH, GUI_HEIGHT = 96, 72

function IntroMovie.new(world)
    local self = setmetatable({ world = world }, IntroMovie)
    self.player = World.create_video_player(world, "movies/intro", true)
    self.sound_world = World.orvella_world(world)
    self.playing = VideoPlayer.trigger_orvella_event(self.player, self.sound_world, "movie")
    print(string.format("video: movies/intro, %d frames, audio %s, %s",
        VideoPlayer.number_of_frames(self.player),
        VideoPlayer.has_audio(self.player) and "yes" or "no",
        self.playing >= 0 and "heard" or "not heard"))
    -- A world gui's x runs along its pose's x axis and its y along the z axis, GUI_WIDTH and
    -- GUI_HEIGHT of its units spanning those axes' lengths. Its quad stays until the gui goes:
    -- it shows whatever frame the player last uploaded.
    local pose = Matrix4x4.from_axes(Vector3(SCREEN_WIDTH, 0, 0), Vector3(0, 1, 0),
        Vector3(0, 0, SCREEN_HEIGHT), Vector3(unpack(SCREEN_CORNER)))
    self.screen = World.create_world_gui(world, pose, GUI_WIDTH, GUI_HEIGHT, "material",
        "gui/overlay")
    Gui.video(self.screen, "video_in_world", self.player, Vector3(0, 0, 0),
        Vector2(GUI_WIDTH, GUI_HEIGHT))
    print("video: shown on the shed's wall")
    return self
end

-- The speed runs a hair ahead of the world's step: the movie's frames (8 a second) and the
-- world's steps (60 a second) meet on whole quarter seconds, where the rounding of the measured
-- time would otherwise decide from run to run whether the frame changes on that step or the next.
local AHEAD = 1e-4

-- Called every frame before the world updates, with the step the world takes. The first update
-- only reads the clock: the movie starts with the world's second step.
function IntroMovie:update(step)
    local now = Application.time_since_launch()
    local measured = self.clock and now - self.clock or 0
    self.clock = now
    VideoPlayer.set_playback_speed(self.player, measured > 0 and step * (1 + AHEAD) / measured or 0)
    -- On its last frame the movie loops at its next update, and would play its tone again.
    if self.playing >= 0 and
        VideoPlayer.current_frame(self.player) == VideoPlayer.number_of_frames(self.player) then
        OrvellaWorld.stop(self.sound_world, self.playing)
        self.playing = -1
    end
end

-- Where the movie stands, before its world goes.
function IntroMovie:report()
    print(string.format("video: at frame %d after %d loop(s)",
        VideoPlayer.current_frame(self.player), VideoPlayer.times_looped(self.player)))
end

return IntroMovie
