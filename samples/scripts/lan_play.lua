-- LAN play on this machine. The sample hosts a LAN lobby and a game session; when a player has
-- joined the session it spawns two boxes through the unit synchronizer and moves them in a circle,
-- and it ends the game once every player who joined has left. Started with the join settings
-- ("-ini join"), the sample instead looks for the lobby with the browser (the broadcast goes to
-- the settings' "lan_broadcast_address", the loopback network), joins it and the session, prints
-- the poses of the host's boxes once a second, and ends the game once it has seen them move.
-- The lobby's port is the settings' script data lan.lobby_port, or KORVALIN_SAMPLE_LAN_PORT.
local LanPlay = {}
LanPlay.__index = LanPlay

local CONFIG = "network/session"
local OBJECT_TYPE = "unit"
local BOX = "units/box"
local CIRCLE_AT, CIRCLE_RADIUS, CIRCLE_TURN_PER_SECOND = {0, -3, 1.5}, 1.5, 1.2
local SEEN_MOVE = 0.5 -- metres a box must move before the joining side has seen it move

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

function LanPlay.new(world, settings)
    local self = setmetatable({world = world, joining = settings.join == true, frames = 0,
        angle = 0, players = {}, boxes = {}, seen = {}, report_at = 0, over = false}, LanPlay)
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
    self.seen[id] = {owner = owner}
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
            self.session:add_peer(peer)
            self:say(string.format("%s joined the lobby and the session", peer))
        end
    end
    for peer in pairs(self.players) do
        if not members[peer] then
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

function LanPlay:move_boxes(dt)
    self.angle = self.angle + CIRCLE_TURN_PER_SECOND * dt
    for i, box in ipairs(self.boxes) do
        Unit.set_local_position(box, 0, circle_point(self.angle, math.pi * i))
    end
end

-- Joining side: the first lobby the browser lists with a game in its data is joined; the
-- session follows once the lobby's member list has come.
function LanPlay:find_and_join()
    if not self.lobby then
        for i = 0, self.browser:num_lobbies() - 1 do
            local found = self.browser:lobby(i)
            if found.game then
                print(string.format("lan: found \"%s\" at %s", found.game, found.address))
                self.lobby = Network.join_lan_lobby(found.address)
                return
            end
        end
        if not self.browser:is_refreshing() then
            self.browser:refresh(self.port)
        end
    elseif not self.session and self.lobby:state() == LanLobby.JOINED and
            #self.lobby:members() > 0 then
        print(string.format("lan: joined the lobby hosted by %s", self.lobby:lobby_host()))
        self:start_session()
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
            if not self.over and Vector3.distance(first, position) > SEEN_MOVE then
                self:say(string.format("saw object %d move from %s to %s", id,
                    format_position(first), format_position(position)))
                self.over = true
            end
        end
    end
end

-- Runs the network step with this object as the receiver; time is the world's.
function LanPlay:update(dt, time)
    if self.joining then
        self:find_and_join()
    elseif self.lobby then
        self:admit_players()
        self:move_boxes(dt)
    end
    Network.update(dt, self)
    if self.joining and self.session then
        self:watch_boxes(time)
    end
end

-- Whether this side's game is over: the host's players all left, or the joining side saw the
-- boxes move (or lost its host).
function LanPlay:finished()
    return self.over
end

function LanPlay:stop()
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
