-- Play over a Steam client instead of LAN, when the platform services play a user (a hub program
-- named) and the settings' script data steam_play.enabled asks for it. The host opens a public
-- Steam lobby named "Korvalin sample" and the same game session and boxes as LAN play; started
-- with the join settings ("-ini join", as another user of the hub), the sample finds the lobby
-- with the lobby browser instead of a broadcast, joins it and the session. The session, the boxes
-- and when the game is over are LAN play's (scripts/lan_play).
local LanPlay = require("scripts/lan_play")

local SteamPlay = setmetatable({}, {__index = LanPlay})
SteamPlay.__index = SteamPlay
SteamPlay.name = "steam play"
SteamPlay.over_text = "Steam play over"

local CONFIG = "network/session"
local GAME = "Korvalin sample"

-- Whether this run plays over Steam: the services are there and the settings choose it.
function SteamPlay.chosen(settings)
    return Steam.user_id ~= nil and settings.enabled == true
end

-- lan_settings: the LAN play's table (its join role); settings: steam_play's.
function SteamPlay.new(world, lan_settings, settings)
    local self = LanPlay.init_state(setmetatable({world = world}, SteamPlay), lan_settings)
    self.client = Network.init_steam_client(CONFIG)
    if self.joining then
        self.browser = SteamClient.lobby_browser(self.client)
        self.browser:add_filter("game", GAME, SteamLobbyBrowser.EQUAL)
        self.browser:refresh()
        self:say("looking for a lobby with the lobby browser")
        return self
    end
    self.lobby = Network.create_steam_lobby(Network.STEAM_LOBBY_PUBLIC, settings.max_members or 4)
    self:start_session()
    self.session:make_game_session_host()
    return self
end

-- Host: the lobby is made asynchronously; once it is, it is named, made findable and published as
-- where to join.
function SteamPlay:admit_players()
    if not self.open then
        if self.lobby:state() ~= SteamLobby.JOINED then
            return
        end
        self.lobby:set_data("name", GAME)
        self.lobby:set_data("game", GAME)
        self.lobby:set_game_session_host(Network.peer_id())
        self.open = true
        -- Friends see where to join in the user's presence.
        Presence.advertise_playing(self.lobby)
        self:say(string.format("hosting lobby %s \"%s\" as %s, connect \"%s\"", self.lobby:id(),
            GAME, Steam.user_name(), Presence.presence(Steam.user_id(), "connect") or ""))
    end
    LanPlay.admit_players(self)
end

-- Joining side: the first lobby of the game the browser lists is joined; the session follows once
-- the lobby's member list has come.
function SteamPlay:find_and_join()
    if not self.lobby then
        if self.browser:is_refreshing() then
            return
        end
        if self.browser:num_lobbies() == 0 then
            self.browser:refresh()
            return
        end
        local found = self.browser:lobby(0)
        self:say(string.format("found \"%s\" (lobby %s) with the lobby browser", found.name,
            found.id))
        self.lobby = Network.join_steam_lobby(found.id)
    elseif not self.session and self.lobby:state() == SteamLobby.JOINED and
            #self.lobby:members() > 0 then
        self:say(string.format("joined the lobby hosted by %s", self.lobby:lobby_host()))
        self:start_session()
    end
end

function SteamPlay:close()
    if self.open then
        Presence.stop_advertise_playing()
    end
    if self.lobby then
        Network.leave_steam_lobby(self.lobby)
    end
    Network.shutdown_steam_client(self.client)
end

return SteamPlay
