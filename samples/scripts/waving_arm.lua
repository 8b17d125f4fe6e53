-- An arm that waves: its unit has bones and names a state machine, so the world gives it a
-- blender and the machine, whose first state plays the wave clip on it. The world's update blends
-- the clip and writes the bones into the arm's nodes; after a few frames the script prints how far
-- the elbow has turned.
local WavingArm = {}
WavingArm.__index = WavingArm

local ELBOW = 1
local REPORT_AFTER = 3

function WavingArm.new(world)
    local self = setmetatable({ frames = 0 }, WavingArm)
    self.unit = World.spawn_unit(world, "units/arm", Vector3(-4, 6, 0))
    print(string.format("arm: waving, state %d", Unit.animation_get_state(self.unit)))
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
