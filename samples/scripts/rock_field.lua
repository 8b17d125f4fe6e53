-- A field of rocks from the level "levels/rocks": the level hands its scatter block to the world's
-- scatter system, and an observer that follows the camera brings out the rocks within 26 m of it.
-- A new observer shows them at once; as it travels, rocks scale in ahead of it and out behind it.
-- After a few frames the script prints how many rocks are out.
local RockField = {}
RockField.__index = RockField

local REPORT_AFTER = 3

function RockField.new(world, follow)
    local self = setmetatable({ world = world, follow = follow, frames = 0 }, RockField)
    self.level = World.load_level(world, "levels/rocks", Vector3(0, 0, 0))
    self.scatter = World.scatter_system(world)
    self.observer = ScatterSystem.make_observer(self.scatter, Unit.world_position(follow, 0))
    return self
end

-- Called before every world update: the observer goes where the camera is.
function RockField:update()
    ScatterSystem.move_observer(self.scatter, self.observer, Unit.world_position(self.follow, 0))
end

-- Called after every world update.
function RockField:report()
    self.frames = self.frames + 1
    if self.frames ~= REPORT_AFTER then
        return
    end
    local rocks = 0
    for _, unit in ipairs(World.units(self.world)) do
        if Unit.is_a(unit, "units/rock") then
            rocks = rocks + 1
        end
    end
    print(string.format("rocks: %d out around the camera after %d frames", rocks, self.frames))
end

return RockField
