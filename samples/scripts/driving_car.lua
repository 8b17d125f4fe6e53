-- A car on a straight road: the script makes the car's vehicle from its unit's description, holds
-- the accelerator down and, once a second, prints its forward speed and gear as the automatic box
-- shifts up. Past the middle of the road it lets go and brakes, so that it stops on the road: a
-- car that drove off the road's end would fall and tumble, its forward axis turning away from
-- where it flies.
local DrivingCar = {}
DrivingCar.__index = DrivingCar

-- Where the road lies and where the car starts on it (x, y); vectors are made where they are used,
-- since a script's vectors last only until the frame ends.
local ROAD_X = -8
local START_Y = -2
-- The road (units/road) ends 60 m ahead of its centre; from the speed it has there the car stops
-- well within the 30 m left after the braking mark.
local ROAD_END_Y, BRAKE_Y = 60, 30

function DrivingCar.new(world)
    local self = setmetatable({ seconds = 0 }, DrivingCar)
    World.spawn_unit(world, "units/road", Vector3(ROAD_X, 0, 0))
    self.unit = World.spawn_unit(world, "units/car", Vector3(ROAD_X, START_Y, 0))
    self.vehicle = Unit.create_vehicle(self.unit)
    Vehicle.set_accelerator(self.vehicle, 1)
    print(string.format("car: %d wheels, %d forward gears, in gear %d, accelerator down",
        Vehicle.num_wheels(self.vehicle), Vehicle.num_forward_gears(self.vehicle),
        Vehicle.current_gear(self.vehicle)))
    return self
end

-- Called every frame.
function DrivingCar:update()
    if not self.braking and Vector3.y(Unit.world_position(self.unit, 0)) > BRAKE_Y then
        self.braking = true
        Vehicle.set_accelerator(self.vehicle, 0)
        Vehicle.set_wheeled_brake(self.vehicle, 1)
        print(string.format("car: braking at %.1f m/s, %.0f m before the road's end",
            Vehicle.forward_speed(self.vehicle), ROAD_END_Y - BRAKE_Y))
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
