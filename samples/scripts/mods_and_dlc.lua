-- The sample's add-ons: the mods in the data's "mods" folder and the downloadable packs announced
-- in its "dlc" folder. Both are scanned on threads of their own, so the scans start at init and
-- are polled each frame; once a scan is over its findings are listed, the first mod's package
-- "greeting" and each pack's package are loaded, and what the mod's script says is printed.
local ModsAndDlc = {}
ModsAndDlc.__index = ModsAndDlc

function ModsAndDlc.start()
    Mod.start_scan()
    DLC.scan_for_dlc()
    return setmetatable({ mods_done = false, dlc_done = false }, ModsAndDlc)
end

local function load(package)
    ResourcePackage.load(package)
    ResourcePackage.flush(package)
    return package
end

function ModsAndDlc:list_mods()
    local mods = Mod.mods()
    local descriptions = {}
    for i, index in ipairs(mods) do
        descriptions[i] = string.format("%q", Mod.info(index))
    end
    print(string.format("mods: %d found: %s", #mods, table.concat(descriptions, ", ")))
    if #mods == 0 then
        return
    end
    local package = Mod.resource_package(mods[1], "greeting")
    if not package then
        print("mods: the first mod offers no package \"greeting\"")
        return
    end
    load(package)
    local greet = require("scripts/mod_greeting")
    print(string.format("mods: package \"greeting\" loaded (%d of %d bytes): %s",
        ResourcePackage.loaded_bytes(package), ResourcePackage.size_in_bytes(package),
        greet("sample")))
    Mod.release_resource_package(package)
end

function ModsAndDlc:list_dlc()
    local packs = DLC.scan_result()
    local found = {}
    for i, pack in ipairs(packs) do
        found[i] = string.format("%s (package %s)", pack.name, pack.package)
    end
    print(string.format("dlc: %d pack(s): %s", #packs, table.concat(found, ", ")))
    for _, pack in ipairs(packs) do
        local package = load(Application.resource_package(pack.package))
        print(string.format("dlc: %s loaded: %s", pack.name,
            tostring(ResourcePackage.has_loaded(package))))
        Application.release_resource_package(package)
    end
end

-- True once both scans are over and their findings shown.
function ModsAndDlc:poll()
    if not self.mods_done and not Mod.is_scanning() then
        self.mods_done = true
        self:list_mods()
    end
    if not self.dlc_done and DLC.scan_done() then
        self.dlc_done = true
        self:list_dlc()
    end
    return self.mods_done and self.dlc_done
end

return ModsAndDlc
