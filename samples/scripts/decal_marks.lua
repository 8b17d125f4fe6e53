-- Marks on the crates' floor: every few seconds a ray from the camera to a point of the floor
-- asks the floor's meshes which surface it meets (Unit.query_material), and a decal of that
-- surface's kind is pressed onto the floor where the ray hit, facing along the surface's normal.
-- The world's settings name the decal types (samples/units/surfaces.surface_properties); the
-- floor's material says its surface is stone.
local DecalMarks = {}
DecalMarks.__index = DecalMarks

local EVERY = 2 -- seconds between marks; the first is made at once
-- The decal type pressed onto each kind of surface.
local KINDS = { stone = "scorch" }
-- The floor's points the rays aim at, in turn.
local TARGETS = { { 8.5, -1.5 }, { 11.5, 1 }, { 10, -2.5 }, { 9, 2 } }
local SIZE, DEPTH = 1.6, 1
-- A scorch is gone after its sustain and release (surfaces.surface_properties); its row is then
-- given back, or the world would keep every row the game ever pressed.
local LIFETIME = 8 + 2

function DecalMarks.new(world, floor, eye)
    local self = setmetatable({ world = world, floor = floor, eye = eye, wait = 0, made = 0,
        time = 0, rows = {} }, DecalMarks)
    return self
end

-- The decal type of the surface a material query found, or nil.
local function kind_of(surface)
    for name, decal in pairs(KINDS) do
        if Unit.material_id(name) == surface then
            return name, decal
        end
    end
end

function DecalMarks:mark()
    local target = TARGETS[self.made % #TARGETS + 1]
    local from = Unit.world_position(self.eye, 0)
    local to = Vector3(target[1], target[2], -1)
    local values, position, normal = Unit.query_material(self.floor, from, to, { "surface" })
    if not position then
        print("decals: the ray from the camera missed the floor")
        return
    end
    local surface, decal = kind_of(values[1])
    if not decal then
        print(string.format("decals: no decal for surface %d", values[1]))
        return
    end
    -- The box starts half its depth above the surface and projects along the normal into it.
    local y = -normal
    local x = Vector3.normalize(Vector3.cross(y, Vector3(0, 1, 0)))
    local z = Vector3.cross(x, y)
    local pose = Matrix4x4.from_axes(x, y, z, position + normal * (DEPTH / 2))
    local row = Unit.project_decal(self.floor, pose, Vector3(SIZE, DEPTH, SIZE), decal)
    self.made = self.made + 1
    if row >= 0 then
        self.rows[#self.rows + 1] = { row = row, gone_at = self.time + LIFETIME }
    end
    print(string.format("decals: the camera's ray met %s at (%.2f, %.2f, %.2f); %s pressed " ..
        "as row %d", surface, Vector3.x(position), Vector3.y(position), Vector3.z(position), decal,
        row))
end

-- Called once a frame with the world's step.
function DecalMarks:update(dt)
    self.time = self.time + dt
    while self.rows[1] and self.rows[1].gone_at <= self.time do
        Unit.remove_decal(self.floor, table.remove(self.rows, 1).row)
    end
    self.wait = self.wait - dt
    if self.wait <= 0 then
        self.wait = self.wait + EVERY
        self:mark()
    end
end

return DecalMarks
