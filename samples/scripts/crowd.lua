-- A small crowd and the game's own navigation: three agents of a flock walk beside the walking
-- character, drawn through a flock visualizer as the sample's skinned character (fifteen hidden
-- templates, five phases of standing, walking and running, carry the animation for all of them);
-- a navigation grid with a wall across it prints the route its search finds around the wall; and a
-- simple mover world keeps the walking units apart: the post walking the yard's mesh slides round
-- the character instead of walking through it.
local Crowd = {}
Crowd.__index = Crowd

local AGENT_RADIUS, AGENT_SPEED = 0.4, 1.0
local STARTS = { { 1.2, -6.4, 0 }, { 2.1, -6.0, 0 }, { 1.6, -5.3, 0 } }
local GOAL = { 4, -2, 0 }
-- Templates wait out of sight, below the yard.
local TEMPLATES, TEMPLATES_AT = 15, { 0, 0, -30 }
-- The grid: a floor of 8 x 5 cells at height 0 with a wall at x = 4 open only at its top row.
local GRID_WIDTH, GRID_HEIGHT, WALL_X = 8, 5, 4
local WALKER_RADIUS = 0.45

local function vector(t)
    return Vector3(t[1], t[2], t[3])
end

local function print_grid_route()
    local grid = NavigationGrid(0.5)
    for x = 0, GRID_WIDTH - 1 do
        for y = 0, GRID_HEIGHT - 1 do
            local wall = x == WALL_X and y < GRID_HEIGHT - 1
            NavigationGrid.set_height_at(grid, x, y, wall and 1000 or 0)
        end
    end
    local route, result = NavigationGrid.find_waypoints(grid, Vector3(0.5, 0.5, 0),
        Vector3(GRID_WIDTH - 0.5, 0.5, 0))
    local cells = {}
    for i, at in ipairs(route) do
        cells[i] = string.format("(%d,%d)", math.floor(Vector3.x(at)), math.floor(Vector3.y(at)))
    end
    print(string.format("grid: %s route of %d cells around the wall: %s", result, #route,
        table.concat(cells, " ")))
end

function Crowd.new(world, walkers)
    local self = setmetatable({}, Crowd)
    print_grid_route()

    self.movers = SimpleMoverWorld(WALKER_RADIUS)
    self.walkers = walkers
    for _, unit in ipairs(walkers) do
        SimpleMoverWorld.add_unit(self.movers, unit)
    end

    self.flock = Flock()
    for _, start in ipairs(STARTS) do
        local agent = Flock.add_agent(self.flock, vector(start), AGENT_RADIUS, AGENT_SPEED)
        Flock.go_to(self.flock, agent, vector(GOAL))
    end
    self.visualizer = FlockVisualizer(self.flock, world, 0)
    for _ = 1, #STARTS do
        FlockVisualizer.add_unit(self.visualizer, "units/character", "units/character")
    end
    local templates = {}
    for j = 1, TEMPLATES do
        templates[j] = World.spawn_unit(world, "units/character", vector(TEMPLATES_AT))
    end
    FlockVisualizer.set_templates(self.visualizer, templates)
    print(string.format("crowd: %d agents shown as characters through %d templates, "
        .. "%d walkers kept %.1f apart", #STARTS, TEMPLATES, #walkers, 2 * WALKER_RADIUS))
    return self
end

-- Where a walker may go this frame: its step, slid round the other walkers.
function Crowd:constrain(unit, from, to)
    return from + SimpleMoverWorld.constrain_translation(self.movers, unit, to - from)
end

-- Called every frame before the world updates, with the camera's unit.
function Crowd:update(dt, camera_unit)
    for _, unit in ipairs(self.walkers) do
        SimpleMoverWorld.set_position(self.movers, unit, Unit.local_position(unit, 0))
    end
    Flock.update(self.flock, dt)
    local camera = Unit.world_rotation(camera_unit, 0)
    FlockVisualizer.set_camera(self.visualizer, Unit.world_position(camera_unit, 0),
        Quaternion.forward(camera))
    FlockVisualizer.visualize(self.visualizer, dt)
end

return Crowd
