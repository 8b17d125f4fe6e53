-- An immediate screen gui over the world. Immediate guis forget their primitives after every
-- frame, so everything is drawn again each frame. Screen-gui y grows upward.
--   bottom left: a translucent panel with the sample's title, a frame counter and a paragraph
--     word-wrapped to the panel's width, fading by the "fade" parameter of a curve;
--   beside it: a checker board bitmap turning about its centre (Rotation2D);
--   top right: the sample's movie, its frame planes shown through the "video" material.
local Overlay = {}
Overlay.__index = Overlay

local FONT = "gui/dejavu"
local TEXT_MATERIAL = "overlay"
local TITLE_SIZE = 14
local TEXT_SIZE = 11
local PANEL_WIDTH = 150
local MARGIN = 6
local PARAGRAPH = "Guis draw word-wrapped text, turned bitmaps and movies."
local CURVES = "gui/overlay"
local FADE_LOOP = 4
local TURN_PER_FRAME = 0.15
local BITMAP_SIZE = 28
local MOVIE_WIDTH, MOVIE_HEIGHT = 96, 72

local PANEL_COLOR = Color(150, 16, 24, 48)

local function text_color(alpha)
    return Color(255 * alpha, 240, 240, 250)
end

function Overlay.new(world, title, movie_player)
    local gui = World.create_screen_gui(world, "immediate", "material", "gui/overlay")
    local self = setmetatable({ gui = gui, title = title, player = movie_player,
        curves = AnimationCurves(CURVES) }, Overlay)
    self.lines = Gui.word_wrap(gui, PARAGRAPH, FONT, TEXT_SIZE, PANEL_WIDTH - 2 * MARGIN, " ", "-",
        "\n")
    print(string.format("overlay: %d wrapped lines, a turning bitmap, the movie %s",
        #self.lines, movie_player and "in a video quad" or "absent"))
    return self
end

function Overlay:draw(frames)
    local gui = self.gui
    local line = Gui.line_height(gui, FONT, TEXT_SIZE)
    local height = 2 * MARGIN + TITLE_SIZE + line * (#self.lines + 1)
    Gui.rect(gui, Vector2(MARGIN, MARGIN), Vector2(PANEL_WIDTH, height), PANEL_COLOR)
    local x, y = 2 * MARGIN, MARGIN + height - MARGIN - TITLE_SIZE
    Gui.text(gui, self.title, FONT, TITLE_SIZE, TEXT_MATERIAL, Vector3(x, y, 1), text_color(1))
    y = y - line
    Gui.text(gui, string.format("frame %d", frames), FONT, TEXT_SIZE, TEXT_MATERIAL,
        Vector3(x, y, 1), text_color(1))
    local fade = self.curves and AnimationCurves.sample(self.curves, "overlay", "fade",
        (frames / 60) % FADE_LOOP) or 1
    for _, text in ipairs(self.lines) do
        y = y - line
        Gui.text(gui, text, FONT, TEXT_SIZE, TEXT_MATERIAL, Vector3(x, y, 1), text_color(fade))
    end

    -- The bitmap turns about its own centre: placed at the origin of the turn, then moved.
    local cx, cy = MARGIN + PANEL_WIDTH + MARGIN + BITMAP_SIZE, MARGIN + BITMAP_SIZE
    local turn = Rotation2D(Vector2(0, 0), frames * TURN_PER_FRAME, Vector2(cx, cy))
    Gui.bitmap_3d(gui, "checker", turn, Vector3(cx - BITMAP_SIZE / 2, cy - BITMAP_SIZE / 2, 0), 1,
        Vector2(BITMAP_SIZE, BITMAP_SIZE))

    if self.player then
        local width, height = Gui.resolution()
        Gui.video(gui, "video", self.player,
            Vector3(width - MARGIN - MOVIE_WIDTH, height - MARGIN - MOVIE_HEIGHT, 1),
            Vector2(MOVIE_WIDTH, MOVIE_HEIGHT))
    end
end

return Overlay
