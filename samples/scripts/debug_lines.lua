-- Debug lines: every frame each unit of the world is outlined by its box, with the box's axes,
-- in world lines that the scene hides where it stands in front of them; and a
-- crosshair marks the middle of the view over everything. Scripts draw into the world's sets, so
-- the crosshair is held a little ahead of the camera along its own right and up axes, which keeps
-- it fixed on the screen.
local DebugLines = {}
DebugLines.__index = DebugLines

local AXES_LENGTH = 0.75
local CROSSHAIR_AHEAD, CROSSHAIR_ARM = 2, 0.05

function DebugLines.new(world, camera_unit)
    local self = setmetatable({ world = world, camera_unit = camera_unit }, DebugLines)
    self.outlines = World.create_line_object(world)
    self.crosshair = World.create_line_object(world, true)
    self.boxes = 0
    return self
end

function DebugLines:update()
    local outlines = self.outlines
    LineObject.reset(outlines)
    local outline = Color(255, 220, 120)
    local boxes = 0
    for _, unit in ipairs(World.units(self.world)) do
        if unit ~= self.camera_unit then
            local pose, extents = Unit.box(unit)
            LineObject.add_box(outlines, outline, pose, extents)
            LineObject.add_axes(outlines, pose, AXES_LENGTH)
            boxes = boxes + 1
        end
    end
    self.boxes = boxes
    LineObject.dispatch(self.world, outlines)

    local crosshair = self.crosshair
    LineObject.reset(crosshair)
    local view = Unit.world_pose(self.camera_unit, 0)
    local centre = Matrix4x4.translation(view) + Matrix4x4.forward(view) * CROSSHAIR_AHEAD
    local right = Matrix4x4.right(view) * CROSSHAIR_ARM
    local up = Matrix4x4.up(view) * CROSSHAIR_ARM
    local white = Color.white()
    LineObject.add_line(crosshair, white, centre - right, centre + right)
    LineObject.add_line(crosshair, white, centre - up, centre + up)
    LineObject.dispatch(self.world, crosshair)
end

function DebugLines:report()
    print(string.format("debug lines: %d units outlined with their axes, a crosshair on top",
        self.boxes))
end

return DebugLines
