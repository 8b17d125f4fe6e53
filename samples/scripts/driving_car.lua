-- A car on a straight road: the script makes the car's vehicle from its unit's description, holds
-- the accelerator down and, once a second, prints its forward speed and gear as the automatic box
-- shifts up. Past the middle of the road it lets go and brakes, so that it stops on the road: a
-- car that drove off the road's end would fall and tumble, its forward axis turning away from
-- where it flies. Once it has stopped it is put back at the road's start, in first gear, and
-- drives the lap again, as long as the game runs.
local DrivingCar = {}
DrivingCar.__index = DrivingCar

-- Where the road lies and where the car starts on it (x, y); vectors are made where they are used,
-- since a script's vectors last only until the frame ends.
local ROAD_X = -8
local START_Y = -2
-- The road (units/road) ends 60 m ahead of its centre, but the terrain's hills rise over it from
-- 16 m on: the car brakes at the mark and stops on the flat stretch before them.
local HILLS_Y, BRAKE_Y = 16, 4
-- Slower than this after braking, the car counts as stopped.
local STOPPED_SPEED = 0.05

function DrivingCar.new(world)
    local self = setmetatable({ seconds = 0, laps = 0 }, DrivingCar)
    World.spawn_unit(world, "units/road", Vector3(ROAD_X, 0, 0))
    self.unit = World.spawn_unit(world, "units/car", Vector3(ROAD_X, START_Y, 0))
    self.vehicle = Unit.create_vehicle(self.unit)
    self.start = Matrix4x4Box(Actor.pose(Vehicle.actor(self.vehicle)))
    Vehicle.set_accelerator(self.vehicle, 1)
    print(string.format("car: %d wheels, %d forward gears, in gear %d, accelerator down",
        Vehicle.num_wheels(self.vehicle), Vehicle.num_forward_gears(self.vehicle),
        Vehicle.current_gear(self.vehicle)))
    return self
end

-- Back at the road's start, at rest, in first gear with the accelerator down.
function DrivingCar:restart()
    local actor = Vehicle.actor(self.vehicle)
    Actor.teleport_pose(actor, self.start:unbox())
    Actor.set_velocity(actor, Vector3(0, 0, 0))
    Actor.set_angular_velocity(actor, Vector3(0, 0, 0))
    Vehicle.set_wheeled_brake(self.vehicle, 0)
    Vehicle.set_gear(self.vehicle, 1)
    Vehicle.set_accelerator(self.vehicle, 1)
    self.braking = false
    self.laps = self.laps + 1
    print(string.format("car: lap %d done, back at the road's start", self.laps))
end

-- Called every frame.
function DrivingCar:update()
    if not self.braking and Vector3.y(Unit.world_position(self.unit, 0)) > BRAKE_Y then
        self.braking = true
        Vehicle.set_accelerator(self.vehicle, 0)
        Vehicle.set_wheeled_brake(self.vehicle, 1)
        print(string.format("car: braking at %.1f m/s, %.0f m before the hills",
            Vehicle.forward_speed(self.vehicle), HILLS_Y - BRAKE_Y))
    elseif self.braking and math.abs(Vehicle.forward_speed(self.vehicle)) < STOPPED_SPEED then
        self:restart()
    end
end

-- Called once a second.
function DrivingCar:report()
    self.seconds = self.seconds + 1
    local travelled = Vector3.y(Unit.world_position(self.unit, 0)) - START_Y
    print(string.format("car: %d s, forward speed %.2f m/s, gear %d, %.1f m down the road",
        self.seconds, Vehicle.forward_speed(self.vehicle), Vehicle.current_gear(self.vehicle),
        travelled))
end

return DrivingCar
