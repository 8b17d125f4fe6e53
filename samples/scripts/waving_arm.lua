-- An arm that waves: its unit has bones, so the world gives it a blender, and the script
-- crossfades the wave clip onto it. The world's update blends the clip and writes the bones into
-- the arm's nodes; after a few frames the script prints how far the elbow has turned.
local WavingArm = {}
WavingArm.__index = WavingArm

local ELBOW = 1
local REPORT_AFTER = 3

function WavingArm.new(world)
    local self = setmetatable({ frames = 0 }, WavingArm)
    self.unit = World.spawn_unit(world, "units/arm", Vector3(-4, 6, 0))
    self.wave = Unit.crossfade_animation(self.unit, "animations/wave", 0, 0, true)
    print(string.format("arm: waving, crossfade %d", self.wave))
    return self
end

-- Called after every world update.
function WavingArm:update()
    self.frames = self.frames + 1
    if self.frames == REPORT_AFTER then
        local _, _, _, w = Quaternion.to_elements(Unit.local_rotation(self.unit, ELBOW))
        local degrees = math.deg(2 * math.acos(math.min(1, math.abs(w))))
        print(string.format("arm: the elbow turned %.1f degrees in %d frames", degrees,
            self.frames))
    end
end

return WavingArm
