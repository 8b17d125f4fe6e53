-- The sample game: places a ring of units facing the centre and turns it slowly, counts frames,
-- reports once a second and asks the application to quit after a few seconds.
-- KORVALIN_SAMPLE_FRAMES=N quits after N frames instead (tests use it). Ctrl-C quits too: the
-- engine turns it into a quit request of its own.
local FrameCounter = require("scripts/frame_counter")
local UnitRing = require("scripts/unit_ring")

local RUN_SECONDS = 5
local RING_UNITS, RING_RADIUS, RING_TURN_PER_SECOND = 8, 5, 0.5
local frame_limit = tonumber(os.getenv("KORVALIN_SAMPLE_FRAMES") or "")
local counter
local ring
local quitting = false

local function quit(reason)
    if not quitting then
        quitting = true
        print(string.format("ring: turned %.3f rad, facing the centre within %.4f rad", ring.turned,
            ring:worst_facing_error()))
        print(string.format("quit: %s after %d frames", reason, counter.frames))
        Application.quit()
    end
end

function init()
    -- Nothing is drawn yet: without a cap the loop would spin a core at thousands of frames.
    Application.set_time_step_policy("throttle", 60)
    counter = FrameCounter.new()
    ring = UnitRing.new(RING_UNITS, RING_RADIUS)
    print(string.format("ring: %d units at radius %g, facing the centre within %.4f rad",
        ring:count(), RING_RADIUS, ring:worst_facing_error()))
    if frame_limit then
        print(string.format("init: running %d frames", frame_limit))
    else
        print(string.format("init: running %d seconds", RUN_SECONDS))
    end
end

function update(dt)
    ring:turn(RING_TURN_PER_SECOND * dt)
    if counter:tick(dt) then
        print(string.format("update: %d s, %d frames", counter.next_report - 1, counter.frames))
    end
    if frame_limit and counter.frames >= frame_limit then
        quit("frame limit")
    elseif not frame_limit and counter.time >= RUN_SECONDS then
        quit("time is up")
    end
end

function render()
end

function shutdown()
    print(string.format("shutdown: %d frames in %.2f s of game time", counter.frames, counter.time))
end
