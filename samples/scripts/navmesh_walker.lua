-- A unit walking the yard's navigation mesh: the script searches a corridor of polygons between
-- two corners of the yard, turns the corridor into way-points (the middle of each edge it
-- crosses, from the funnel's portals, then the goal) and every frame moves the unit towards the
-- next one, kept on the mesh by update_polygon. It prints each polygon the unit enters.
local NavmeshWalker = {}
NavmeshWalker.__index = NavmeshWalker

local SPEED = 1.5
local START = {-4.5, -4.5, 0}
local GOAL = {4.5, 3.5, 0}

local function vector(t)
    return Vector3(t[1], t[2], t[3])
end

function NavmeshWalker.new(world, level)
    local self = setmetatable({ entered = 0 }, NavmeshWalker)
    self.mesh = Level.navigation_mesh(level)
    local corridor = NavigationMesh.search(self.mesh, vector(START), vector(GOAL))
    assert(#corridor > 0, "the yard's mesh joins its corners")
    local ends, starts = NavigationMesh.funnel(self.mesh, corridor)
    -- Vectors last until the frame ends: the way-points are kept as boxes.
    self.waypoints = {}
    for i = 1, #ends do
        local middle = (NavigationMesh.vertex(self.mesh, ends[i]) +
            NavigationMesh.vertex(self.mesh, starts[i])) * 0.5
        self.waypoints[i] = Vector3Box(middle)
    end
    self.waypoints[#self.waypoints + 1] = Vector3Box(vector(GOAL))
    self.next = 1
    self.polygon = corridor[1]
    self.position = Vector3Box(vector(START))
    self.unit = World.spawn_unit(world, "units/navmesh_walker", vector(START))
    print(string.format("navmesh: a corridor of %d polygons from %d to %d, %d way-points",
        #corridor, corridor[1], corridor[#corridor], #self.waypoints))
    return self
end

-- Called every frame: a step towards the next way-point, kept on the mesh.
function NavmeshWalker:update(dt)
    local target = self.waypoints[self.next]
    if not target then
        return
    end
    local position = self.position:unbox()
    local to_target = target:unbox() - position
    local distance = Vector3.length(to_target)
    local step = SPEED * dt
    local wanted
    if distance <= step then
        wanted = target:unbox()
        self.next = self.next + 1
    else
        wanted = position + to_target * (step / distance)
    end
    -- Other walkers may stand in the way: the step slides round them.
    position = self.keep_apart and self.keep_apart(self.unit, position, wanted) or wanted
    local on_mesh, _, polygon = NavigationMesh.update_polygon(self.mesh, position, self.polygon)
    if polygon ~= self.polygon then
        self.entered = self.entered + 1
        print(string.format("navmesh: entered polygon %d at (%.2f, %.2f)", polygon,
            Vector3.x(on_mesh), Vector3.y(on_mesh)))
        self.polygon = polygon
    end
    if not self.waypoints[self.next] then
        print(string.format("navmesh: arrived in polygon %d after entering %d", polygon,
            self.entered))
    end
    self.position:store(on_mesh)
    Unit.set_local_position(self.unit, 0, on_mesh)
end

return NavmeshWalker
