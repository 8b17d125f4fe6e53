-- Grass on the yard's terrain: the world's terrain decoration grows tufts on its grass near an
-- observer that follows the camera, one more cell of them each frame until every cell around the
-- observer is filled.
local Grass = {}
Grass.__index = Grass

function Grass.new(world, camera_unit)
    local self = setmetatable({ world = world, camera_unit = camera_unit }, Grass)
    self.observer = TerrainDecoration.create_observer(world, Unit.world_position(camera_unit, 0))
    print(string.format("grass: observer %d follows the camera", self.observer))
    return self
end

-- Before the world's update, so that the decoration's step sees where the camera is.
function Grass:update()
    TerrainDecoration.move_observer(self.world, self.observer,
        Unit.world_position(self.camera_unit, 0))
end

return Grass
