-- The world's light: the shading environment "core/default" (the one the render configuration
-- names as the worlds' default), whose "default" context is the day and "dusk" a low, warm sun.
-- The world drifts from day to dusk and back over a cycle of world time, so a given frame always
-- shows the same light. With KORVALIN_SAMPLE_SHADING=default or =dusk the light stays fully in
-- that context instead.
local DayAndDusk = {}
DayAndDusk.__index = DayAndDusk

local CYCLE_SECONDS = 8
local PINNED = {default = 0, dusk = 1}

function DayAndDusk.new(world)
    local self = setmetatable({}, DayAndDusk)
    self.environment = World.create_shading_environment(world, "core/default")
    self.pinned = PINNED[os.getenv("KORVALIN_SAMPLE_SHADING") or ""]
    self.dusk = 0
    self:update(0)
    print(string.format("shading: the world's environment blends day into dusk over %d s%s",
        CYCLE_SECONDS, self.pinned and string.format(", held at %g dusk", self.pinned) or ""))
    return self
end

-- Blends from the day towards dusk by how far the world is into its cycle and hands the result
-- to the renderer. The blend eases in as a square, so the day lingers at the cycle's start: its
-- first frames show the held day itself, down to the sun's direction, which the filtered
-- shadows' edges follow closely.
function DayAndDusk:update(time)
    local wave = 0.5 - 0.5 * math.cos(2 * math.pi * time / CYCLE_SECONDS)
    self.dusk = self.pinned or wave * wave
    ShadingEnvironment.blend(self.environment, {"dusk", self.dusk})
    ShadingEnvironment.apply(self.environment)
end

function DayAndDusk:report()
    local sun = ShadingEnvironment.vector3(self.environment, "sun_color")
    local ambient = ShadingEnvironment.vector3(self.environment, "ambient_color")
    print(string.format("shading: %.0f%% dusk, sun (%.2f, %.2f, %.2f), ambient (%.2f, %.2f, %.2f)",
        100 * self.dusk, Vector3.x(sun), Vector3.y(sun), Vector3.z(sun), Vector3.x(ambient),
        Vector3.y(ambient), Vector3.z(ambient)))
end

return DayAndDusk
