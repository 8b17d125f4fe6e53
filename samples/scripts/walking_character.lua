-- A skinned character walks a circle: its state machine blends idle into walk by the variable
-- "speed", which the script raises and lowers with the time, and its upper layer waves the right
-- arm whenever the script sends "wave", every few seconds. The script moves the root round the
-- circle as fast as the walk goes; the footsteps of the walk clip reach the character's flow,
-- which calls on_footstep, and the script prints where the character stepped, one step in four:
-- every step would fill the log.
local WalkingCharacter = {}
WalkingCharacter.__index = WalkingCharacter

local CENTRE, RADIUS = {-1.5, -5, 0}, 1.5
-- Metres a second at full speed, and how speed swells and fades with the time.
local STRIDE, SWELL_PER_SECOND = 1.2, 0.7
local WAVE_EVERY = 3
local STEPS_PER_LINE = 4

function WalkingCharacter.new(world)
    local self = setmetatable({ time = 0, angle = 0, steps = 0, next_wave = 0 }, WalkingCharacter)
    self.unit = World.spawn_unit(world, "units/character", self:position())
    self.speed = Unit.animation_find_variable(self.unit, "speed")
    print(string.format("character: walking a circle of radius %g, speed variable %d", RADIUS,
        self.speed))
    return self
end

function WalkingCharacter:position()
    return Vector3(CENTRE[1] + RADIUS * math.cos(self.angle),
        CENTRE[2] + RADIUS * math.sin(self.angle), CENTRE[3])
end

-- Called before every world update with the world's step.
function WalkingCharacter:update(dt)
    self.time = self.time + dt
    local speed = 0.5 + 0.5 * math.sin(self.time * SWELL_PER_SECOND)
    Unit.animation_set_variable(self.unit, self.speed, speed)
    self.angle = self.angle + speed * STRIDE * dt / RADIUS
    Unit.set_local_position(self.unit, 0, self:position())
    -- Facing along the circle: the character walks toward its +y.
    Unit.set_local_rotation(self.unit, 0, Quaternion(Vector3(0, 0, 1), self.angle))
    if self.time >= self.next_wave then
        self.next_wave = self.next_wave + WAVE_EVERY
        Unit.animation_event(self.unit, "wave")
    end
end

-- A footstep of a character's flow; those of other characters' units are not this one's.
function WalkingCharacter:footstep(unit)
    if unit ~= self.unit then
        return
    end
    self.steps = self.steps + 1
    if self.steps % STEPS_PER_LINE ~= 1 then
        return
    end
    local at = Unit.world_position(self.unit, 0)
    print(string.format("character: footstep %d at (%.2f, %.2f)", self.steps, Vector3.x(at),
        Vector3.y(at)))
end

return WalkingCharacter
