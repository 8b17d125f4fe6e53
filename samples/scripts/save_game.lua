-- The sample's save: how many times the sample has run and where its units stood when it last
-- stopped. The save system reads and writes on its own thread, so the save read at start is
-- polled each frame until it is in; the save written at shutdown finishes before the program
-- ends.
local SaveGame = {}
SaveGame.__index = SaveGame

local SLOT = "sample"

-- Starts reading the save of that slot ("sample" when nil); without a save system (no save_dir in
-- the settings) the sample starts afresh every time.
function SaveGame.load(slot)
    if not SaveSystem then
        return setmetatable({ ready = true, runs = 0, note = "no save system" }, SaveGame)
    end
    slot = slot or SLOT
    return setmetatable({ token = SaveSystem.auto_load(slot), runs = 0, slot = slot }, SaveGame)
end

-- True once the save is read: runs and poses then hold what it said (none for a first run).
function SaveGame:poll()
    if self.ready then
        return true
    end
    local progress = SaveSystem.progress(self.token)
    if not progress.done then
        return false
    end
    SaveSystem.close(self.token)
    self.ready = true
    if progress.error == "KORVALIN_SAVEDATA_ERROR_MISSING" then
        -- The save system logs any load of an absent file as "Missing filename"; here it only
        -- means that nothing was saved yet.
        self.note = string.format("first run: no save yet, which the save system logs as " ..
            "\"Missing filename %s\"", SLOT)
    elseif progress.error then
        self.note = "the save could not be read: " .. progress.error
    elseif type(progress.data) == "table" and type(progress.data.runs) == "number" then
        self.runs, self.poses = progress.data.runs, progress.data.poses
    end
    return true
end

-- Writes this run: the count and each unit's pose, in matrix boxes (the save form of a pose).
function SaveGame:save(ring)
    if not SaveSystem or not self.ready then
        return
    end
    local poses = {}
    for i = 1, ring:count() do
        poses[i] = Matrix4x4Box(ring:pose(i))
    end
    SaveSystem.close(SaveSystem.auto_save(self.slot, { runs = self.runs + 1, poses = poses }))
end

return SaveGame
