-- A mover walking up a ramp and on into the hills: every frame the script moves the walker's
-- mover forward and a little down (its gravity), so it climbs the slope and keeps its feet on it;
-- its unit follows the mover. It crosses the landing on the ramp's top, steps off its far end and
-- drops onto the terrain's height field, walks up the hillside beyond, turns there and walks back
-- down to the landing's end wall, where it turns to climb the hill again. Once a second it prints
-- where the mover stands.
local RampWalker = {}
RampWalker.__index = RampWalker

-- The ramp's foot lies at y = RAMP_Y; the walker starts on the floor 4 before it. Vectors are made
-- where they are used, since a script's vectors last only until the frame ends.
local RAMP_Y = 8
local START_Y = RAMP_Y - 4
local WALK_SPEED, FALL_SPEED = 2, 3
-- The landing on the ramp's top ends 10 past its foot, 2 high, where the terrain starts to rise
-- into hills. The walker turns on the hillside at HILL_Y, some 2.5 high, and again at the hill's
-- foot or wherever the landing's end wall, which it cannot climb, stops it.
local HILL_Y = RAMP_Y + 18
local HILL_FOOT_Y = RAMP_Y + 11

function RampWalker.new(world)
    local self = setmetatable({ seconds = 0, heading = 1 }, RampWalker)
    World.spawn_unit(world, "units/ramp", Vector3(0, RAMP_Y, 0))
    self.unit = World.spawn_unit(world, "units/walker", Vector3(0, START_Y, 0))
    self.mover = Unit.mover(self.unit)
    print(string.format("mover: walking up the ramp from (%.1f, %.1f, %.1f)",
        Vector3.to_elements(Mover.position(self.mover))))
    return self
end

-- Called every frame.
function RampWalker:update(dt)
    local y = Vector3.y(Mover.position(self.mover))
    local at_landing = y <= HILL_FOOT_Y or Mover.collides_sides(self.mover)
    if (self.heading > 0 and y >= HILL_Y) or (self.heading < 0 and at_landing) then
        self.heading = -self.heading
        print(string.format("mover: turning %s the hill at y = %.2f",
            self.heading > 0 and "up" or "down", y))
    end
    Mover.move(self.mover, Vector3(0, self.heading * WALK_SPEED * dt, -FALL_SPEED * dt), dt)
    Unit.set_local_position(self.unit, 0, Mover.position(self.mover))
end

-- Called once a second.
function RampWalker:report()
    self.seconds = self.seconds + 1
    local x, y, z = Vector3.to_elements(Mover.position(self.mover))
    print(string.format("mover: %d s, at (%.2f, %.2f, %.2f), on the ground: %s", self.seconds, x, y,
        z, tostring(Mover.collides_down(self.mover))))
end

return RampWalker
