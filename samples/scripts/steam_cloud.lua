-- The sample's runs, kept as the platform user's: with a hub program named, the run counter lives
-- in the user's cloud files, read at start and written back one higher, and the count becomes the
-- user's score on the sample's leaderboard with one detail field, the frames a second the run
-- drew (scored once the run is over, when that is known); the entry is then read back from the
-- board, detail and all. Without the platform services
-- it does nothing. Each step is polled once a frame; it gives up waiting after WAIT_FRAMES frames
-- (the game must not hang on its way out when the hub program has gone).
local SteamCloud = {}
SteamCloud.__index = SteamCloud

local FILE = "sample_runs"
local BOARD = "sample_runs"
local WAIT_FRAMES = 600

function SteamCloud.new()
    local self = setmetatable({ frames = 0 }, SteamCloud)
    if not Cloud.enabled() then
        self.step = "done"
        return self
    end
    self.step, self.token = "loading", Cloud.auto_load(FILE)
    return self
end

-- A token's progress once its work is over (an empty table for a token that names none), nil
-- while it goes on.
local function cloud_finished(token)
    local progress = Cloud.progress(token)
    if progress and not progress.done then
        return nil
    end
    Cloud.close(token)
    return progress or {}
end

local function board_finished(token)
    local progress = Leaderboard.progress(token)
    if progress and progress.transaction_status ~= "done" then
        return nil
    end
    Leaderboard.close(token)
    return progress or {}
end

function SteamCloud:next_step(step, token)
    self.step, self.token = step, token
end

-- The details of a score: one field, the frame rate.
local function details()
    return { Leaderboard.UINT(16) }
end

function SteamCloud:advance(progress)
    if self.step == "loading" then
        if progress.error and progress.error ~= "non_existing_file" then
            -- A counter that cannot be read is left as it is.
            print("cloud: the run counter could not be read: " .. progress.error)
            return self:next_step("done")
        end
        self.runs = (type(progress.data) == "table" and tonumber(progress.data.runs) or 0) + 1
        return self:next_step("saving", Cloud.auto_save(FILE, { runs = self.runs }))
    elseif self.step == "saving" then
        print(string.format("cloud: run %d kept in the user's cloud files%s", self.runs,
            progress.error and " (it failed: " .. progress.error .. ")" or ""))
        if not (Leaderboard and Leaderboard.create_leaderboard) then
            print("leaderboard: none without the user's stats")
            return self:next_step("done")
        end
        return self:next_step("creating",
            Leaderboard.create_leaderboard(BOARD, "descending", "numeric"))
    elseif progress.work_status ~= "succeeded" then
        print(string.format("leaderboard: %s failed while %s", BOARD, self.step))
        return self:next_step("done")
    elseif self.step == "creating" then
        return self:next_step("drawing")
    elseif self.step == "scoring" then
        return self:next_step("ranking", Leaderboard.ranking_range(BOARD, 1, 9, details()))
    end
    local me = Steam.user_name()
    for _, entry in ipairs(progress.scores or {}) do
        if entry.name == me then
            print(string.format("leaderboard: %s is #%d of %d on %s with %d run(s), drawing %s " ..
                "frames a second", me, entry.global_rank, progress.total_scores, BOARD, entry.score,
                tostring(entry.data and entry.data[1])))
            return self:next_step("done")
        end
    end
    print(string.format("leaderboard: %s has no entry on %s", me, BOARD))
    self:next_step("done")
end

-- The run is over, having drawn frames_per_second on average: the score can go on the board.
function SteamCloud:run_over(frames_per_second)
    self.drawn = math.floor(frames_per_second + 0.5)
end

-- Moves on by what has finished; true once nothing is left to wait for.
function SteamCloud:poll()
    while self.step ~= "done" do
        if self.step == "drawing" then
            if not self.drawn then
                return false
            end
            self:next_step("scoring",
                Leaderboard.register_score(BOARD, self.runs, details(), { self.drawn }))
        end
        local progress
        if self.step == "loading" or self.step == "saving" then
            progress = cloud_finished(self.token)
        else
            progress = board_finished(self.token)
        end
        if not progress then
            self.frames = self.frames + 1
            if self.frames > WAIT_FRAMES then
                print(string.format("cloud: no answer while %s after %d frames", self.step,
                    WAIT_FRAMES))
                self.step = "done"
            end
            return self.step == "done"
        end
        self:advance(progress)
    end
    return true
end

return SteamCloud
