-- A ring of units around the origin, each turned to face the centre. The poses live in boxes:
-- the vectors and quaternions the math functions return last only until the engine next calls
-- the script, so anything kept from one frame to the next is stored.
local UnitRing = {}
UnitRing.__index = UnitRing

function UnitRing.new(count, radius)
    local ring = setmetatable({ units = {}, turned = 0, moved = Vector3Box(Vector3(0, 0, 0)) },
        UnitRing)
    for i = 1, count do
        local angle = 2 * math.pi * (i - 1) / count
        local position = Vector3(radius * math.cos(angle), radius * math.sin(angle), 0)
        ring.units[i] = {
            position = Vector3Box(position),
            rotation = QuaternionBox(Quaternion.look(-position, Vector3.up())),
        }
    end
    return ring
end

-- Turns the whole ring about the up axis through its centre; each unit keeps facing the centre.
function UnitRing:turn(angle)
    local step = Quaternion(Vector3.up(), angle)
    for _, unit in ipairs(self.units) do
        local centre = self.moved:unbox()
        unit.position:store(centre + Quaternion.rotate(step, unit.position:unbox() - centre))
        unit.rotation:store(Quaternion.normalize(Quaternion.multiply(step, unit.rotation:unbox())))
    end
    self.turned = self.turned + angle
end

-- Moves the whole ring by offset; its units keep facing its centre.
function UnitRing:move(offset)
    for _, unit in ipairs(self.units) do
        unit.position:store(unit.position:unbox() + offset)
    end
    self.moved:store(self.moved:unbox() + offset)
end

-- The ring's centre, where its units face.
function UnitRing:centre()
    return self.moved:unbox()
end

-- The pose of unit i, as a world would place it.
function UnitRing:pose(i)
    local unit = self.units[i]
    return Matrix4x4.from_quaternion_position(unit.rotation:unbox(), unit.position:unbox())
end

-- The largest angle, in radians, between a unit's forward axis and its way to the centre. Small
-- angles are measured by their sine, which single precision keeps sharper than an arc cosine.
function UnitRing:worst_facing_error()
    local worst = 0
    for i = 1, #self.units do
        local pose = self:pose(i)
        local forward = Matrix4x4.forward(pose)
        local to_centre = Vector3.normalize(self:centre() - Matrix4x4.translation(pose))
        local sine = Vector3.length(Vector3.cross(forward, to_centre))
        local miss = Vector3.dot(forward, to_centre) > 0 and math.asin(math.min(1, sine)) or math.pi
        worst = math.max(worst, miss)
    end
    return worst
end

function UnitRing:count()
    return #self.units
end

return UnitRing
