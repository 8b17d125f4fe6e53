-- An immediate screen gui over the world: a translucent panel with the sample's title and a frame
-- counter in DejaVu Sans. Immediate guis forget their primitives after every frame, so the panel
-- is drawn again each frame. Screen-gui y grows upward: the panel sits at the bottom left.
local Overlay = {}
Overlay.__index = Overlay

local FONT = "gui/dejavu"
local TEXT_MATERIAL = "overlay"
local TEXT_SIZE = 20

-- Colours are (alpha, red, green, blue) from 0 to 255.
local PANEL_COLOR = { 150, 16, 24, 48 }
local TEXT_COLOR = { 255, 240, 240, 250 }

local function color(c)
    return Quaternion.from_elements(c[1], c[2], c[3], c[4])
end

function Overlay.new(world, title)
    local gui = World.create_screen_gui(world, "immediate", "material", "gui/overlay")
    return setmetatable({ gui = gui, title = title }, Overlay)
end

function Overlay:draw(frames)
    local gui = self.gui
    Gui.rect(gui, Vector3(10, 10, 0), Vector3(240, 64, 0), color(PANEL_COLOR))
    Gui.text(gui, self.title, FONT, TEXT_SIZE, TEXT_MATERIAL, Vector3(20, 46, 1), color(TEXT_COLOR))
    Gui.text(gui, string.format("frame %d", frames), FONT, TEXT_SIZE, TEXT_MATERIAL,
        Vector3(20, 20, 1), color(TEXT_COLOR))
end

return Overlay
