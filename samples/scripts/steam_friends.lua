-- The user's friends, with the platform services playing a user (a hub program named): each
-- friend's name, online state and the status text their rich presence shows. While the sample
-- hosts its LAN lobby it publishes where to join as its "connect" text, for friends to read or be
-- invited with, and takes it back when it stops. Without the services the Friends table is empty
-- and none of this happens.
local SteamFriends = {}
SteamFriends.__index = SteamFriends

local STATES = {[0] = "offline", "online", "busy", "away", "snooze", "trading", "looking to play"}

local function describe(id)
    local text = string.format("%s (%s", Friends.name(id), STATES[Friends.status(id)] or "unknown")
    local status = Presence.presence(id, "status")
    if status then
        text = text .. string.format(", \"%s\"", status)
    end
    return text .. ")"
end

-- host_address: the "a.b.c.d:port" the sample hosts at, or nil when it does not host.
function SteamFriends.start(host_address)
    local self = setmetatable({advertising = false}, SteamFriends)
    if not Friends.num_friends then
        return self
    end
    if host_address then
        Presence.set_presence("status", "Hosting the Korvalin sample")
        Presence.advertise_playing(host_address)
        self.advertising = true
    end
    local listed = {}
    for index = 1, Friends.num_friends() do
        listed[#listed + 1] = describe(Friends.id(index))
    end
    local line = string.format("steam friends: %d: %s", #listed,
        #listed > 0 and table.concat(listed, ", ") or "none")
    if self.advertising then
        line = line .. string.format("; hosting, connect \"%s\"",
            Presence.presence(Steam.user_id(), "connect") or "")
    end
    print(line)
    return self
end

function SteamFriends:stop()
    if self.advertising then
        Presence.stop_advertise_playing()
        Presence.set_presence("status", nil)
        self.advertising = false
    end
end

return SteamFriends
