-- LAN play on this machine. The sample hosts a LAN lobby and a game session; when a player has
-- joined the session it spawns two boxes through the unit synchronizer and moves them in a circle,
-- and it ends the game once every player who joined has left. Started with the join settings
-- ("-ini join"), the sample instead looks for the lobby with the browser (the broadcast goes to
-- the settings' "lan_broadcast_address", the loopback network), joins it and the session, prints
-- the poses of the host's boxes once a second, and ends the game once it has seen them move.
-- The lobby's port is the settings' script data lan.lobby_port, or KORVALIN_SAMPLE_LAN_PORT.
--
-- Only a play of two processes outlasts the sample's run time: its joining side until it has seen
-- the boxes move, and its host (the host settings, "-ini host": lan.wait_for_player) until a
-- player has come and gone. Either gives up after lan.give_up_after seconds of play (default 60)
-- with a line saying so, and the two are the sides that judge the play: a joining side that never
-- saw the boxes move, and a host that gave up, have failed, and failure_text() says why (the boot
-- script prints it as "<name>: play failed: <why>" when it shuts down). Any other run hosts for
-- whoever finds it and ends on time, players or not: they hear that the session ended.
--
-- KORVALIN_SAMPLE_PLAY_SECONDS=N plays for N seconds instead, both sides moving boxes of their own
-- (the joining side one) and counting the updates of the other side's: at N seconds each side
-- stops its boxes, and once the other side's have stood still for a while (the joining side) or
-- the player has left (the host) it prints where its own and the other side's objects ended,
-- for a run that checks the two ended in step.
local LanPlay = {}
LanPlay.__index = LanPlay

local CONFIG = "network/session"
local OBJECT_TYPE = "unit"
local BOX = "units/box"
local CIRCLE_AT, CIRCLE_RADIUS, CIRCLE_TURN_PER_SECOND = {0, -3, 1.5}, 1.5, 1.2
local SEEN_MOVE = 0.5 -- metres a box must move before the joining side has seen it move
local GIVE_UP_AFTER = 60 -- seconds of play before a busy side gives up
-- Seconds the other side's objects must stand still before a long play's joining side takes their
-- poses as final.
local STILL_SECONDS = 3

-- The name the lines of a play start with, and the quit text when it is over; a play over another
-- transport (scripts/steam_play) reuses the session's methods under its own.
LanPlay.name = "lan"
LanPlay.over_text = "LAN play over"

function LanPlay:say(line)
    print(self.name .. ": " .. line)
end

local function format_position(position)
    local x, y, z = Vector3.to_elements(position)
    return string.format("(%.2f, %.2f, %.2f)", x, y, z)
end

local function circle_point(angle, offset)
    local x, y, z = unpack(CIRCLE_AT)
    return Vector3(x + CIRCLE_RADIUS * math.cos(angle + offset),
        y + CIRCLE_RADIUS * math.sin(angle + offset), z)
end

-- The fields of a play's state that LAN and Steam play share; settings: the LAN play's table.
function LanPlay.init_state(self, settings)
    self.joining = settings.join == true
    self.wait_for_player = settings.wait_for_player == true
    self.give_up_after = settings.give_up_after or GIVE_UP_AFTER
    self.play_seconds = tonumber(os.getenv("KORVALIN_SAMPLE_PLAY_SECONDS") or "")
    self.angle, self.elapsed, self.report_at = 0, 0, 0
    self.players, self.boxes, self.seen = {}, {}, {}
    self.over, self.had_player, self.saw_move = false, false, false
    self.updates_seen, self.still_for = 0, 0
    return self
end

function LanPlay.new(world, settings)
    local self = LanPlay.init_state(setmetatable({world = world}, LanPlay), settings)
    self.port = tonumber(os.getenv("KORVALIN_SAMPLE_LAN_PORT") or "") or settings.lobby_port
    self.client = Network.init_lan_client(CONFIG)
    if self.joining then
        self.browser = LanClient.lobby_browser(self.client)
        self.browser:refresh(self.port)
        print(string.format("lan: looking for a lobby at port %d", self.port))
        return self
    end
    self.lobby = Network.create_lan_lobby(self.port, settings.max_members or 4)
    self:start_session()
    self.session:make_game_session_host()
    self.lobby:set_game_session_host(Network.peer_id())
    self.lobby:set_data("game", "Korvalin sample")
    print(string.format("lan: hosting a lobby at port %d, state %d", self.port, self.lobby:state()))
    return self
end

function LanPlay:start_session()
    self.session = Network.create_game_session()
    self.synchronizer = self.session:unit_synchronizer()
    UnitSynchronizer.set_world(self.synchronizer, self.world)
end

-- The receiver of the frame step: session events and remote calls arrive here.
function LanPlay:game_object_created(id, owner)
    if owner ~= Network.peer_id() then
        self.seen[id] = {owner = owner}
    end
end

function LanPlay:game_object_sync_done(peer)
    self:say(string.format("%s holds every object", peer))
end

function LanPlay:game_session_disconnect(host)
    self:say(string.format("the host %s ended the session", host))
    self.over = true
end

function LanPlay:chat(sender, text)
    self:say(string.format("%s says %s", sender, text))
end

-- Host: members of the lobby join the session and leave it with the lobby; the boxes come with
-- the first player, and the game is over once every player has left.
function LanPlay:admit_players()
    local members = {}
    for _, peer in ipairs(self.lobby:members()) do
        members[peer] = true
        if peer ~= Network.peer_id() and not self.players[peer] then
            self.players[peer] = true
            self.had_player = true
            self.session:add_peer(peer)
            self:say(string.format("%s joined the lobby and the session", peer))
        end
    end
    for peer in pairs(self.players) do
        if not members[peer] then
            -- The objects it owned go with it: where they ended is told first.
            self:report_final(peer)
            self.players[peer] = nil
            self.session:remove_peer(peer, self)
            self:say(string.format("%s left", peer))
            if next(self.players) == nil then
                self:say("every player left")
                self.over = true
            end
        end
    end
    if #self.boxes == 0 and next(self.players) ~= nil then
        for i = 1, 2 do
            self.boxes[i] = UnitSynchronizer.spawn_unit(self.synchronizer, OBJECT_TYPE, BOX,
                circle_point(self.angle, math.pi * i))
        end
        self:say(string.format("2 boxes synchronised as objects %d and %d",
            UnitSynchronizer.unit_to_game_object_id(self.synchronizer, self.boxes[1]),
            UnitSynchronizer.unit_to_game_object_id(self.synchronizer, self.boxes[2])))
    end
end

-- The boxes turn until a long play's time is up; a joining side's one box turns the other way,
-- a metre further out.
function LanPlay:move_boxes(dt)
    if self.play_seconds and self.elapsed >= self.play_seconds then
        if not self.stopped then
            self.stopped = true
            self:say(string.format("stopped the boxes after %d s of play", self.play_seconds))
        end
        return
    end
    local sign, reach = self.joining and -1 or 1, self.joining and 1 or 0
    self.angle = self.angle + sign * CIRCLE_TURN_PER_SECOND * dt
    for i, box in ipairs(self.boxes) do
        local at = circle_point(self.angle, math.pi * i)
        if reach ~= 0 then
            at = at + Vector3.normalize(at - Vector3(unpack(CIRCLE_AT))) * reach
        end
        Unit.set_local_position(box, 0, at)
    end
end

-- A long play's joining side moves a box of its own, once it is in the session.
function LanPlay:spawn_own_box()
    if #self.boxes > 0 or not self.session or not self.had_host_objects then
        return
    end
    self.boxes[1] = UnitSynchronizer.spawn_unit(self.synchronizer, OBJECT_TYPE, BOX,
        circle_point(self.angle, math.pi))
    self:say(string.format("1 box synchronised as object %d",
        UnitSynchronizer.unit_to_game_object_id(self.synchronizer, self.boxes[1])))
end

-- Counts the frames in which an object of the other side moved, and how long they all stood still.
function LanPlay:count_updates(dt)
    local moved = false
    for id, seen in pairs(self.seen) do
        local unit = UnitSynchronizer.game_object_id_to_unit(self.synchronizer, id)
        if unit then
            local position = Unit.world_position(unit, 0)
            if seen.last and Vector3.distance(seen.last:unbox(), position) > 0 then
                self.updates_seen = self.updates_seen + 1
                moved = true
            end
            seen.last = Vector3Box(position)
        end
    end
    self.still_for = moved and 0 or self.still_for + dt
end

-- Where this side's own objects and the other side's (of owner, or every owner) are now.
function LanPlay:report_final(owner)
    if not self.play_seconds then
        return
    end
    for _, box in ipairs(self.boxes) do
        self:say(string.format("final own object %d at %s",
            UnitSynchronizer.unit_to_game_object_id(self.synchronizer, box),
            format_position(Unit.world_position(box, 0))))
    end
    for id, seen in pairs(self.seen) do
        if seen.last and (owner == nil or seen.owner == owner) then
            self:say(string.format("final seen object %d at %s", id,
                format_position(seen.last:unbox())))
        end
    end
    self:say(string.format("%d object updates seen", self.updates_seen))
end

-- Joining side: the first lobby the browser lists with a game in its data is joined. The session
-- comes first: the host lists a joiner, and may send it the session's member list, before the
-- joiner hears that it is in.
function LanPlay:find_and_join()
    if not self.lobby then
        for i = 0, self.browser:num_lobbies() - 1 do
            local found = self.browser:lobby(i)
            if found.game then
                print(string.format("lan: found \"%s\" at %s", found.game, found.address))
                self:start_session()
                self.lobby = Network.join_lan_lobby(found.address)
                return
            end
        end
        if not self.browser:is_refreshing() then
            self.browser:refresh(self.port)
        end
    elseif not self.in_lobby and self.lobby:state() == LanLobby.JOINED then
        self.in_lobby = true
        print(string.format("lan: joined the lobby hosted by %s", self.lobby:lobby_host()))
    end
end

function LanPlay:watch_boxes(time)
    if time < self.report_at then
        return
    end
    self.report_at = time + 1
    for id, seen in pairs(self.seen) do
        local unit = UnitSynchronizer.game_object_id_to_unit(self.synchronizer, id)
        if unit then
            local position = Unit.world_position(unit, 0)
            self:say(string.format("object %d of %s at %s", id, seen.owner,
                format_position(position)))
            -- A box: the position is a temporary of this frame.
            seen.first = seen.first or Vector3Box(position)
            local first = seen.first:unbox()
            if not self.saw_move and Vector3.distance(first, position) > SEEN_MOVE then
                self:say(string.format("saw object %d move from %s to %s", id,
                    format_position(first), format_position(position)))
                self.saw_move = true
                -- A long play goes on; a short one has seen what it came for.
                self.over = self.over or not self.play_seconds
            end
        end
    end
end

-- Runs the network step with this object as the receiver; time is the world's, dt the frame's.
function LanPlay:update(dt, time)
    self.elapsed = self.elapsed + dt
    if self.joining then
        self:find_and_join()
        if self.play_seconds then
            self.had_host_objects = self.had_host_objects or next(self.seen) ~= nil
            self:spawn_own_box()
            self:move_boxes(dt)
        end
    elseif self.lobby then
        self:admit_players()
        self:move_boxes(dt)
    end
    Network.update(dt, self)
    if self.session then
        self:count_updates(dt)
    end
    if self.joining and self.session then
        self:watch_boxes(time)
        -- A long play ends once both sides' boxes have stood still a while after its time.
        if self.stopped and not self.over and self.still_for >= STILL_SECONDS then
            self:report_final()
            self.over = true
        end
    end
    local bound = self.give_up_after + (self.play_seconds or 0)
    if not self.over and self:busy() and self.elapsed >= bound then
        if self.joining then
            self.failure = self.saw_move and string.format("gave up after %d s of play", bound) or
                string.format("saw no box move within %d s of play", bound)
        else
            self.failure = string.format("gave up after %d s of play: %s", bound,
                next(self.players) and "a player is still in" or "no player came")
        end
        self:say(self.failure)
        self.over = true
    end
end

-- Whether the game must go on past the sample's run time: a joining side has not seen the boxes
-- move or played its long play out; a waiting host has a player in, or waits for one to come.
function LanPlay:busy()
    if self.over then
        return false
    end
    if self.play_seconds and (self.joining or self.wait_for_player) then
        return true
    end
    if self.joining then
        return not self.saw_move
    end
    -- Only the host of a play of two processes waits; a run of its own ends on time.
    return self.wait_for_player and (next(self.players) ~= nil or not self.had_player)
end

-- Whether this side's game is over: the host's players all left, the joining side saw the boxes
-- move (or lost its host), or the play gave up.
function LanPlay:finished()
    return self.over
end

-- Why this side's play failed, or nil: a joining side that never saw the boxes move, a host that
-- gave up waiting.
function LanPlay:failure_text()
    if self.joining and not self.saw_move then
        return self.failure or string.format("saw no box move in %.1f s of play", self.elapsed)
    end
    return self.failure
end

function LanPlay:stop()
    if not self.joining and next(self.players) then
        -- Ending the session tells them.
        local count = 0
        for _ in pairs(self.players) do
            count = count + 1
        end
        self:say(string.format("leaving the game with %d player(s) still in", count))
    end
    for _, box in ipairs(self.boxes) do
        UnitSynchronizer.destroy_unit(self.synchronizer, box)
    end
    if self.session then
        if self.joining then
            self.session:leave()
        else
            self.session:shutdown_game_session_host()
        end
        Network.shutdown_game_session()
    end
    self:close()
end

-- Leaves the lobby and detaches the client, once the session is over.
function LanPlay:close()
    if self.lobby then
        Network.leave_lan_lobby(self.lobby)
    end
    Network.shutdown_lan_client(self.client)
end

return LanPlay
