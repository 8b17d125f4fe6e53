-- Counts frames and the wall time they took, and says when a second of wall time has passed.
local FrameCounter = {}
FrameCounter.__index = FrameCounter

function FrameCounter.new()
    return setmetatable({ frames = 0, time = 0, next_report = 1 }, FrameCounter)
end

-- Returns true once per second of wall time.
function FrameCounter:tick(dt)
    self.frames = self.frames + 1
    self.time = self.time + dt
    if self.time >= self.next_report then
        self.next_report = self.next_report + 1
        return true
    end
    return false
end

return FrameCounter
