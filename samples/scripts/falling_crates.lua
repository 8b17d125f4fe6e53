-- Crates dropped onto a floor from different heights: once a second it prints their heights,
-- until every crate rests on the floor, and a second later drops them again from where they
-- started; and a pair of boxes hanging from joints, whose lower box
-- is reported once it has settled below its hook. Rays cast straight down from above each crate
-- print how far below it starts, as do rays onto boxes the physics world spawns itself, and a
-- Raycast prints the first hit it is called back with. Debug drawing is on, so the shapes show as
-- lines. Each crate chimes where it lands: watched every frame, a crate has landed when its fall
-- is stopped short.
local FallingCrates = {}
FallingCrates.__index = FallingCrates

local DROP_HEIGHTS = { 2, 3.5, 5 }
-- A crate rests when its height changed by less than this over a second.
local REST_TOLERANCE = 0.01
-- The pendulum's unit stands at this height; its upper box hangs from a hook half a unit lower.
local PENDULUM_HEIGHT = 4
local HOOK_HEIGHT = PENDULUM_HEIGHT - 0.5
-- The rays start this high above the floor.
local RAY_HEIGHT = 10
-- Boxes the physics world spawns by itself, in a row behind the crates, with these heights. Like
-- every primitive shape the world makes, a spawned box is a skin of 0.025 larger than asked: its
-- top is 0.525 above its centre. The crates' shapes come as their unit's physics data has them.
local BOX_HEIGHTS = { 3, 4, 5 }
local BOX_ROW = 3
-- How far the floor's spot lamp leans down from level, in radians.
local SPOT_LEAN = -1.0
-- A crate falling faster than this (units a second) has landed once a frame takes most of that
-- speed away: the floor stopped it, not the air.
local LANDING_SPEED = 1

local function height(unit)
    return Vector3.z(Unit.world_position(unit, 0))
end

function FallingCrates.new(world)
    local self = setmetatable({ world = world, crates = {}, heights = {}, at_rest = false,
        watched = {}, landed = 0, spawned = {}, blocks = {} }, FallingCrates)
    self.floor = World.spawn_unit(world, "units/floor", Vector3(10, 0, 0))
    -- The floor's spot lamp shines along its node's +y; leaning down, it lights the floor from
    -- behind the crates' row, and the crates' shadows fall across the floor's far side.
    Unit.set_local_rotation(self.floor, Unit.node(self.floor, "spot"),
        Quaternion.axis_angle(Vector3(1, 0, 0), SPOT_LEAN))
    for i, z in ipairs(DROP_HEIGHTS) do
        self.crates[i] = World.spawn_unit(world, "units/crate", Vector3(10 + 2 * (i - 2), 0, z))
        self.heights[i] = z
        self.watched[i] = { z = z, speed = 0 }
    end
    self.pendulum = World.spawn_unit(world, "units/pendulum", Vector3(14, 0, PENDULUM_HEIGHT))
    print(string.format("crates: %d dropped onto the floor from heights %s", #self.crates,
        table.concat(DROP_HEIGHTS, ", ")))
    self:cast_rays(World.physics_world(world))
    self:show_spawned_boxes(world)
    return self
end

local function distances_below(physics, row, count)
    local distances = {}
    for i = 1, count do
        local from = Vector3(10 + 2 * (i - 2), row, RAY_HEIGHT)
        local hit, _, distance = PhysicsWorld.immediate_raycast(physics, from, Vector3(0, 0, -1))
        distances[i] = hit and string.format("%.3f", distance) or "none"
    end
    return table.concat(distances, ", ")
end

-- Down onto each crate and each spawned box at once, then once more through a Raycast, whose
-- callback comes with the world's next update.
function FallingCrates:cast_rays(physics)
    local down = Vector3(0, 0, -1)
    PhysicsWorld.set_debug_draw(physics, true)
    print("rays: crates below at " .. distances_below(physics, 0, #self.crates))
    for i, z in ipairs(BOX_HEIGHTS) do
        -- Named templates of the sample's physics properties: the defaults are in no collision
        -- group, so no ray would see them.
        self.spawned[i] = PhysicsWorld.spawn_box(physics, Vector3(10 + 2 * (i - 2), BOX_ROW, z),
            Vector3(0.5, 0.5, 0.5), "box", "solid", "default")
    end
    print("rays: spawned boxes below at " .. distances_below(physics, BOX_ROW, #BOX_HEIGHTS))
    self.ray = PhysicsWorld.make_raycast(physics, function(hit, position, distance)
        if hit then
            print(string.format("rays: the first asynchronous hit at height %.2f, %.2f down",
                Vector3.z(position), distance))
        end
    end, "closest", "types", "dynamics")
    Raycast.cast(self.ray, Vector3(10, 0, RAY_HEIGHT), down)
end

-- Called every frame after the world's update, with its step: chimes at each crate that lands.
-- Without a sound device no event starts (the id is -1), and the line says so.
function FallingCrates:update(dt)
    for i, crate in ipairs(self.crates) do
        local watch = self.watched[i]
        if watch and dt > 0 then
            local z = height(crate)
            local speed = (watch.z - z) / dt
            if watch.speed > LANDING_SPEED and speed < 0.5 * watch.speed then
                self.watched[i] = nil
                self.landed = self.landed + 1
                local chime = OrvellaWorld.trigger_event(World.orvella_world(self.world), "chime",
                    crate)
                print(string.format("crates: crate %d landed at %.2f s of world time, chime %s", i,
                    World.time(self.world), chime >= 0 and "started" or "not started"))
            else
                watch.z, watch.speed = z, speed
            end
        end
    end
end

-- The crates back at their drop heights, still and level, to fall again.
function FallingCrates:drop_again()
    self.at_rest = false
    self.drops = (self.drops or 1) + 1
    for i, z in ipairs(DROP_HEIGHTS) do
        local actor = Unit.actor(self.crates[i], "crate")
        Actor.teleport_pose(actor, Matrix4x4.from_quaternion_position(
            Quaternion.axis_angle(Vector3(0, 0, 1), 0), Vector3(10 + 2 * (i - 2), 0, z)))
        Actor.set_velocity(actor, Vector3(0, 0, 0))
        Actor.set_angular_velocity(actor, Vector3(0, 0, 0))
        Actor.wake_up(actor)
        self.heights[i] = z
        -- Watched again, so that each landing chimes.
        self.watched[i] = { z = z, speed = 0 }
    end
    print(string.format("crates: dropped again (drop %d)", self.drops))
end

-- The spawned boxes have bodies only: a block unit is drawn where each one is, and follows it as
-- it falls (place_blocks, every frame).
function FallingCrates:show_spawned_boxes(world)
    for i, z in ipairs(BOX_HEIGHTS) do
        self.blocks[i] = World.spawn_unit(world, "units/block",
            Vector3(10 + 2 * (i - 2), BOX_ROW, z))
    end
end

function FallingCrates:place_blocks()
    for i, block in ipairs(self.blocks) do
        Unit.set_local_pose(block, 0, Actor.pose(self.spawned[i]))
    end
end

-- Called once a second.
function FallingCrates:report()
    if self.at_rest then
        self:drop_again()
        return
    end
    local line, resting = "crates:", true
    for i, crate in ipairs(self.crates) do
        local z = height(crate)
        line = line .. string.format(" %.2f", z)
        resting = resting and math.abs(z - self.heights[i]) < REST_TOLERANCE
        self.heights[i] = z
        self.watched[i] = { z = z, speed = 0 }
    end
    print(line)
    if resting then
        self.at_rest = true
        local lower = Unit.world_position(self.pendulum, Unit.node(self.pendulum, "lower"))
        print(string.format("crates: at rest; the lower hanging box is %.2f below its hook",
            HOOK_HEIGHT - Vector3.z(lower)))
    end
end

return FallingCrates
