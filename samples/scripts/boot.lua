-- The sample game: lists the engine tables the boot registered, places a ring of units facing the
-- centre and turns it slowly, spawns a few of the sample's units into a world (one hung under
-- another, one taken away again), starts sparks in it and lists its units, spins the boxes and
-- blinks their visibility group every frame, updates that world every frame by a fixed step,
-- reports each second of world time and asks the application to quit after ten seconds of it (600
-- frames), however long they take to draw: every run shows the same game, headless or in a window.
-- Headless, it prints once a second of wall time how many of its frames are drawn. Escape or the
-- window's close box quits sooner. Everything in the yard repeats, so any number of frames shows a
-- game going on. The arrow keys or the first pad's left stick move the ring; the main window shows
-- the sample's own cursor. It counts its runs in a save, with the poses its units had when it
-- stopped, and lists its mod and downloadable pack. The world hears from the camera of the yard's
-- left box, the buses mixed with headroom so nothing clips: the intro movie's tone from the start,
-- a chime as each crate lands, a hum of harmonics in Ogg Vorbis when the left box's lamp first
-- brightens, and from 2 s a breeze of filtered noise that the world's sound scape plays near the
-- yard's linked part, on the lowered ambience bus, every 4 to 6 s of world time. A breeze blows in
-- the world's wind field too, added through the VectorField table, sampled once and carrying the
-- sparks. Crates fall onto a floor in the world and come to rest, chiming as they land and printing
-- their heights once a second, and are dropped again once they rest, beside two boxes hanging from
-- joints. A car drives down a road, printing its speed and gear once a second, brakes to a stop
-- before the hills and starts again from the road's start; a mover climbs a ramp into the hills,
-- printing where it stands. An arm with bones waves a clip through its blender, printing how far
-- its elbow has turned. A post walks the yard's navigation mesh along a corridor the script
-- searches, printing each polygon it enters.
-- A skinned character walks a circle through its state machine, waving every few seconds and
-- printing its footsteps; the post keeps clear of it through a simple mover world, and a small
-- flock walks beside it, drawn as characters through a flock visualizer. A navigation grid prints
-- its route around a wall. Every two seconds a ray from the camera finds the crates' floor's
-- surface, and a scorch mark is pressed onto it there. A field of rocks comes out around the
-- camera, scattered by the world's scatter system, and tufts of grass grow on the terrain around
-- an observer that follows the camera, off the floors, the road and the shed. The yard's shed is
-- shaded by the light baked with the level, and the intro movie plays on a screen on its wall, a
-- world gui. All of it is drawn through the "default"
-- viewport from one camera above the yard that frames the action, whose settings it prints, lit
-- by the world's shading environment, which drifts from day to dusk and back, and by the lamps in
-- view; the left box's lamp brightens every second of world time (for ten, then afresh), printing
-- its settings, and each report prints the environment's colours. Every unit is outlined by its
-- box and axes in debug lines, the physics shapes (but the terrain's height field) show as lines,
-- and the boxes the physics world spawns carry a block each; a crosshair marks the middle of the view, and a screen gui shows the
-- sample's title, frame count and a fading wrapped paragraph, a turning bitmap and the intro
-- movie.
-- It also prints the machine's network adapter addresses, the display adapters the renderer
-- lists with their outputs' modes (none without rendering; headless, the one output of the
-- window layer's stand-in desktop), and the platform user's id, name and language when a hub
-- program is named (KORVALIN_STEAM_USER=NAME scripts/run starts one); that user's cloud files then
-- keep a run counter of their own, scored on a leaderboard (scripts/steam_cloud). It hosts a LAN
-- lobby and a game session on the loopback network: a second process started with "-ini join"
-- finds and joins them, and watches two boxes the host moves through the unit synchronizer
-- (scripts/lan_play); with a hub named, over a Steam lobby and client instead
-- (scripts/steam_play).
-- KORVALIN_SAMPLE_FRAMES=N quits after N frames instead (tests use it). Ctrl-C quits too: the
-- engine turns it into a quit request of its own.
local FrameCounter = require("scripts/frame_counter")
local Overlay = require("scripts/overlay")
local UnitRing = require("scripts/unit_ring")
local SaveGame = require("scripts/save_game")
local ModsAndDlc = require("scripts/mods_and_dlc")
local FallingCrates = require("scripts/falling_crates")
local DrivingCar = require("scripts/driving_car")
local RampWalker = require("scripts/ramp_walker")
local NavmeshWalker = require("scripts/navmesh_walker")
local WavingArm = require("scripts/waving_arm")
local WalkingCharacter = require("scripts/walking_character")
local IntroMovie = require("scripts/intro_movie")
local DebugLines = require("scripts/debug_lines")
local DayAndDusk = require("scripts/day_and_dusk")
local RockField = require("scripts/rock_field")
local DecalMarks = require("scripts/decal_marks")
local Crowd = require("scripts/crowd")
local Grass = require("scripts/grass")
local LanPlay = require("scripts/lan_play")
local SteamPlay = require("scripts/steam_play")
local SteamCloud = require("scripts/steam_cloud")
local SteamFriends = require("scripts/steam_friends")

-- The world time a run shows unless KORVALIN_SAMPLE_FRAMES says otherwise: the crates landing, a
-- lap of the car, the light from day to dusk.
local RUN_WORLD_SECONDS = 10
local RING_UNITS, RING_RADIUS, RING_TURN_PER_SECOND = 8, 5, 0.5
local RING_SPEED = 4 -- units a second at full stick or with a key held
local frames_asked = tonumber(os.getenv("KORVALIN_SAMPLE_FRAMES") or "")
-- Without a display nothing shows how far a long headless run has come: it prints its progress.
local headless = os.getenv("SDL_VIDEODRIVER") == "dummy"
local counter
local ring
local save
local addons
local save_shown = false
local quitting = false
local world
local world_updates = 0
local crates
local car
local walker
local navigator
-- The yard placed in the world, whose navigation mesh the navigator walks.
local yard_level
local arm
local character
local movie
local rocks
local marks
local crowd
local grass
local lan
local cloud
local steam_friends
local sparks
local debug_lines
local overlay
local shading
-- The live boxes spin about their up axis from the rotations they were spawned with, and their
-- "box" visibility group is hidden every other frame.
local BOX_SPIN_PER_SECOND = 1.5
local spun = {}
local box_spin = 0
local boxes_shown = true
local boxes_hidden = 0
-- The world steps by a fixed amount per frame, not by the frame's measured time, so that a given
-- frame always shows the same picture (the headless frames are compared with a reference): where
-- the crates have fallen, the car driven, the walker climbed and the sparks flown. The frame rate
-- is held at the same 60 a second, so the world keeps to real time while frames keep up.
local FRAMES_PER_SECOND = 60
local WORLD_STEP = 1 / FRAMES_PER_SECOND
local frame_limit = frames_asked or RUN_WORLD_SECONDS * FRAMES_PER_SECOND
-- The camera that frames the action: above and behind the yard, looking down on the car's road
-- (left), the ramp (ahead) and the crates' floor (right).
local VIEW_AT, VIEW_PITCH = {2, -16, 10}, -0.45
local CHARACTER_VIEW_AT, CHARACTER_VIEW_PITCH = {-0.3, -8, 1.2}, -0.02
local SPARKS_AT = {0, 0, 1}
local view
-- The unit whose camera the world's sound is heard from.
local listening_box
local AMBIENCE_DB = -6
-- The sounds start with what happens rather than all at once: the movie's tone at the start, a
-- chime as each crate lands (FallingCrates), the hum (Ogg Vorbis, decoded as it plays) when the
-- left box's lamp first brightens, and the breeze once the yard has settled, from when the
-- world's sound scape plays it near the linked part again every 4 to 6 s of world time.
local BREEZE_AT = 2
local breeze
-- How hard the breeze of the world's wind field blows.
local WIND_STRENGTH = 2

-- How far a box has turned from its spawn rotation, read back from its root node.
local function spin_of(box)
    local now = Quaternion.right(Unit.local_rotation(box.unit, 0))
    local start = Quaternion.right(box.start:unbox())
    return (math.atan2(Vector3.y(now), Vector3.x(now)) -
        math.atan2(Vector3.y(start), Vector3.x(start))) % (2 * math.pi)
end

local function spin_boxes(dt)
    box_spin = box_spin + BOX_SPIN_PER_SECOND * dt
    local spin = Quaternion.axis_angle(Vector3(0, 0, 1), box_spin)
    local hide = counter.frames % 2 == 1
    for _, box in ipairs(spun) do
        Unit.set_local_rotation(box.unit, 0, Quaternion.multiply(spin, box.start:unbox()))
        Unit.set_visibility(box.unit, "box", not hide)
    end
    if hide then
        boxes_hidden = boxes_hidden + 1
    end
    boxes_shown = not hide
end

local function show_save()
    if save_shown or not save:poll() then
        return
    end
    save_shown = true
    local line = string.format("save: run %d", save.runs + 1)
    if save.poses and save.poses[1] then
        line = line .. string.format(", unit 1 was left at (%.2f, %.2f, %.2f)",
            Vector3.to_elements(Matrix4x4.translation(save.poses[1]:unbox())))
    end
    if save.note then
        line = line .. " (" .. save.note .. ")"
    end
    print(line)
end

-- Called once it is time to stop, then every frame until the save read at start is in: the game
-- must not end before it, or the save written at shutdown would count from zero again.
local function quit(reason)
    if not quitting then
        quitting = true
        print(string.format("ring: turned %.3f rad, facing the centre within %.4f rad", ring.turned,
            ring:worst_facing_error()))
        local centre = ring:centre()
        print(string.format("ring: centre at (%.2f, %.2f)", Vector3.x(centre), Vector3.y(centre)))
        print(string.format("world: %d updates, %.3f s of world time", world_updates,
            World.time(world)))
        debug_lines:report()
        print(string.format("units: %d boxes spun %.3f rad, box group hidden on %d frames, shown: %s",
            #spun, spin_of(spun[1]), boxes_hidden, tostring(boxes_shown)))
        print(string.format("quit: %s after %d frames", reason, counter.frames))
        cloud:run_over(counter.time > 0 and counter.frames / counter.time or 0)
    end
    if save:poll() and addons:poll() and cloud:poll() then
        Application.quit()
    end
end

-- The input devices the scripts see: the keyboard's and mouse's names and the pads in use.
local function report_devices()
    print(string.format("input: keyboard \"%s\", mouse \"%s\"", Keyboard.name(), Mouse.name()))
    local active = {}
    local i = 1
    while _G["Pad" .. i] do
        local pad = _G["Pad" .. i]
        if pad.active() then
            active[#active + 1] = string.format("Pad%d (%s)", i, pad.name())
        end
        i = i + 1
    end
    print(string.format("input: %d pads, active: %s", i - 1,
        #active > 0 and table.concat(active, ", ") or "none"))
end

-- A digest and a base64 round trip through the game's own tables.
local function report_hashes()
    local text = "korvalin"
    local encoded = base64.encode(text)
    print(string.format("hash: md5 of \"%s\" is %s, base64 \"%s\" decodes back: %s", text,
        Hash.md5(text), encoded, tostring(base64.decode(encoded) == text)))
end

-- The machine's network adapter addresses, as scripts that tell machines apart read them.
local function report_network()
    local addresses = Network.mac_addresses()
    print(string.format("network: %d adapter address(es): %s", #addresses,
        #addresses > 0 and table.concat(addresses, ", ") or "none"))
end

-- The display adapters, outputs and modes the renderer listed at start-up, as a settings menu
-- offering resolutions reads them.
local function report_displays()
    local adapters = DisplayAdapter.num_adapters()
    print(string.format("display: %d adapter(s)", adapters))
    for a = 0, adapters - 1 do
        local outputs = DisplayAdapter.num_outputs(a)
        print(string.format("display: adapter %d \"%s\" with %d output(s)", a,
            DisplayAdapter.name(a), outputs))
        for o = 0, outputs - 1 do
            local modes = {}
            for m = 0, DisplayAdapter.num_modes(a, o) - 1 do
                local width, height = DisplayAdapter.mode(a, o, m)
                modes[#modes + 1] = string.format("%dx%d", width, height)
            end
            print(string.format("display: adapter %d output %d modes: %s", a, o,
                #modes > 0 and table.concat(modes, " ") or "none"))
        end
    end
end

-- The platform services' user; the Steam table is empty when the services are absent.
local function report_steam()
    if not Steam.user_id then
        print("steam: not running")
        return
    end
    local code, language = Steam.language()
    print(string.format("steam: user %s \"%s\", language %s (%s)", Steam.user_id(),
        Steam.user_name(), code, language or "unknown"))
end

-- A button's value by its name on this keyboard; the two keyboards name the arrows differently.
local function key(message_name, polled_name)
    local index = Keyboard.button_index(message_name) or Keyboard.button_index(polled_name)
    return index and Keyboard.button(index) or 0
end

-- Where the player pushes the ring this frame, at most 1 along each axis.
local function steering()
    local x = key("right", "arrow right") - key("left", "arrow left")
    local y = key("up", "arrow up") - key("down", "arrow down")
    if Pad1 and Pad1.active() then
        local stick = Pad1.axis(Pad1.axis_index("left"))
        x, y = x + Vector3.x(stick), y + Vector3.y(stick)
    end
    return math.max(-1, math.min(1, x)), math.max(-1, math.min(1, y))
end

-- What the log calls a unit: the kind of unit its resource makes, for the kinds the yard's units
-- come in (a unit prints as its resource's hash otherwise).
local UNIT_KINDS = {
    {"units/box", "box"}, {"units/linked_part", "linked part"}, {"units/terrain", "terrain"},
    {"units/shed", "shed"},
}
local function unit_name(unit)
    for _, kind in ipairs(UNIT_KINDS) do
        if Unit.is_a(unit, kind[1]) then
            return kind[2]
        end
    end
    return tostring(unit)
end

-- The sample box's flow calls this when a box is spawned: the spawn event reaches the script
-- with the unit.
local boxes_spawned = 0
-- The flow of every character unit at each footstep of its walk, with the unit: the crowd's
-- hidden templates walk the same clip.
function on_footstep(unit)
    character:footstep(unit)
end

function on_unit_spawned(unit)
    boxes_spawned = boxes_spawned + 1
    print(string.format("flow: %s spawned, spawn event %d", unit_name(unit), boxes_spawned))
end

-- The world's listener at the camera of the listening box.
local function listen(target)
    local camera = Unit.node(listening_box, "camera")
    OrvellaWorld.set_listener(World.orvella_world(target), 0,
        Unit.world_pose(listening_box, camera))
end

-- The lamp of the yard's left box warms and brightens a step at each whole second of world time.
-- It lights what the frames show, so it keeps to the world's clock like everything drawn: on the
-- wall clock of the reports a slow run would brighten it at an earlier frame.
-- After LAMP_STEPS steps it starts again from its first, so a long run keeps a lamp that lights.
local lamp
local lamp_base
local lamp_step = 0
local LAMP_STEPS = 10
local LIGHT_TYPES = {[Light.OMNI] = "omni", [Light.SPOT] = "spot", [Light.DIRECTIONAL] = "directional"}
local function tune_lamp(step)
    step = step % LAMP_STEPS
    lamp_base = lamp_base or Light.intensity(lamp)
    Light.set_intensity(lamp, lamp_base + 0.5 * (step + 1))
    -- Warmer, but never a negative colour: the lamp lights the meshes and would darken them.
    Light.set_color(lamp, Vector3(1, math.max(0, 0.9 - 0.1 * step), math.max(0, 0.8 - 0.2 * step)))
    local r, g, b = Vector3.to_elements(Light.color(lamp))
    print(string.format("light: the left box's %s lamp, intensity %.1f, colour (%.1f, %.1f, %.1f), " ..
        "range %g, %s", LIGHT_TYPES[Light.type(lamp)], Light.intensity(lamp), r, g, b,
        Light.falloff_end(lamp), Light.enabled(lamp) and "on" or "off"))
end

-- A world with a box at each of the ring's first three poses and the linked part hung under the
-- first box; the third box is taken away again. The sample's level is placed in it too.
local function build_world()
    local built = Application.new_world()
    local boxes = {}
    for i = 1, 3 do
        boxes[i] = World.spawn_unit(built, "units/box", ring:pose(i))
    end
    local part = World.spawn_unit(built, "units/linked_part", Vector3(0, 0, 2))
    World.link_unit(built, part, boxes[1])
    World.destroy_unit(built, boxes[3])
    for i = 1, 2 do
        spun[i] = {unit = boxes[i], start = QuaternionBox(Unit.local_rotation(boxes[i], 0))}
    end
    print(string.format("world: %d units after spawning 4 and destroying 1", World.num_units(built)))
    -- The yard at the origin; its prototype unit counts with its three units, and the shed nested
    -- in it brings its box and its own prototype unit.
    local before = World.num_units(built)
    local yard = World.load_level(built, "levels/yard", Vector3(0, 0, 0))
    print(string.format("level: levels/yard placed with %d units, %d level(s) in the world",
        World.num_units(built) - before, World.num_levels(built)))
    assert(World.levels(built)[1] == yard)
    -- The yard's units by slot, where its resource places them, and its title from the level data.
    local placed = {}
    for _, unit in ipairs(Level.units(yard)) do
        local slot = Level.unit_index(yard, unit)
        placed[#placed + 1] = string.format("%d at (%.1f, %.1f, %.1f)", slot,
            Vector3.to_elements(LevelResource.unit_position("levels/yard", slot)))
    end
    local yard_data = LevelResource.data("levels/yard")
    print(string.format("level: units %s; title \"%s\"", table.concat(placed, ", "),
        yard_data:get("title")))
    -- The yard's story lifts its linked part, back and forth while the world updates.
    local storyteller = World.storyteller(built)
    local lift = Storyteller.play_level_story(storyteller, yard, "lift")
    Storyteller.set_loop_mode(storyteller, lift, Storyteller.PING_PONG)
    assert(Storyteller.play_level_story(storyteller, yard, "no_such_story") == nil)
    print(string.format("story: lift plays for %g s", Storyteller.length(storyteller, lift)))
    lifted = Level.unit_by_index(yard, 2)
    -- Told it is loaded, the yard's flow spawns a third box through its spawn node (the box's own
    -- flow then reports its spawn event) and sways its right box through the story "sway", whose
    -- mark calls on_sway_mark once the world has run a frame.
    local before_loaded = World.num_units(built)
    yard_level = yard
    -- The light baked with the yard, onto the level's units that take it: the shed's meshes read
    -- it in place of the world's default white.
    BakedLighting.map(built, "levels/yard")
    print(string.format("lighting: the yard's baked light %s",
        BakedLighting.is_loaded("levels/yard") and "mapped onto its shed" or "is not loaded"))
    Level.trigger_level_loaded(yard)
    print(string.format("level: loaded, its flow spawned %d unit(s)",
        World.num_units(built) - before_loaded))
    -- The world is heard from the left box's camera (set again every frame, before the world
    -- updates), with a quieter ambience bus; the breeze and the hum come later (update).
    listening_box = Level.unit_by_index(yard, 0)
    listen(built)
    lamp = Unit.light(listening_box, "lamp")
    tune_lamp(0)
    Orvella.set_bus_volume("ambience", AMBIENCE_DB)
    print(string.format("sound: heard from the left box's camera, ambience bus at %s dB",
        tostring(Orvella.bus_volume("ambience"))))
    -- Sparks over the yard.
    sparks = World.create_particles(built, "particles/sparks", Vector3(unpack(SPARKS_AT)))
    print(string.format("effects: sparks %d (%s) over the yard", sparks,
        World.are_particles_playing(built, sparks) and "playing" or "not playing"))
    -- A breeze in the world's "wind" field, twice the resource's strength, everywhere and for good;
    -- sampled once where the sparks start.
    local wind = World.vector_field(built, "wind")
    local breeze_entry = VectorField.add(wind, "particles/wind", {strength = WIND_STRENGTH})
    print(string.format("wind: entry %d blows (%.2f, %.2f, %.2f) at the sparks", breeze_entry,
        Vector3.to_elements(VectorField.evaluate(wind, Vector3(0, 0, 1)))))
    local names = {}
    for i, unit in ipairs(World.units(built)) do
        names[i] = unit_name(unit)
    end
    print(string.format("world: %d units: %s", #names, table.concat(names, ", ")))
    return built
end

-- A camera's unit looks along its +y with z up: the view's is pitched down onto the yard. With
-- KORVALIN_SAMPLE_VIEW=orthographic the same camera draws without perspective, its view as wide
-- as the yard's action; with KORVALIN_SAMPLE_VIEW=character it stands close behind the walking
-- character instead.
local function build_view(target)
    local built = {}
    local at, pitch = VIEW_AT, VIEW_PITCH
    if os.getenv("KORVALIN_SAMPLE_VIEW") == "character" then
        at, pitch = CHARACTER_VIEW_AT, CHARACTER_VIEW_PITCH
    end
    built.unit = World.spawn_unit(target, "units/view", Vector3(unpack(at)),
        Quaternion.axis_angle(Vector3(1, 0, 0), pitch))
    built.camera = Unit.camera(built.unit, "view")
    built.viewport = Application.create_viewport(target, "default")
    local camera = built.camera
    if os.getenv("KORVALIN_SAMPLE_VIEW") == "orthographic" then
        Camera.set_projection_type(camera, Camera.ORTHOGRAPHIC)
        Camera.set_orthographic_view(camera, -12, 12, -6.75, 6.75)
    end
    local centre = Camera.world_to_screen(camera, Vector3(0, 0, 0))
    print(string.format("camera: %s, near %.1f, far %.0f, the yard's centre at (%.0f, %.0f) " ..
        "on the screen", Camera.projection_type(camera) == Camera.PERSPECTIVE and
        string.format("perspective of %.2f rad", Camera.vertical_fov(camera)) or "orthographic",
        Camera.near_range(camera), Camera.far_range(camera), Vector3.x(centre), Vector3.z(centre)))
    return built
end

-- The sparks spray for two seconds and then die out: a new spray follows once they have.
local function keep_sparking()
    if not World.are_particles_playing(world, sparks) then
        sparks = World.create_particles(world, "particles/sparks", Vector3(unpack(SPARKS_AT)))
    end
end

-- The yard's flow calls this when its sway story passes its mark.
function on_sway_mark()
    print("story: the yard's sway passed its mark")
end

-- Every engine table the boot registered, by name.
local function report_script_tables()
    local names = {}
    for name, value in pairs(Korvalin) do
        if type(value) == "table" then
            names[#names + 1] = name
        end
    end
    table.sort(names)
    print(string.format("script tables: %d registered: %s", #names, table.concat(names, ", ")))
end

function init()
    report_script_tables()
    -- Headless frames wait for no display: without a cap the loop would spin a core at thousands
    -- of frames.
    Application.set_time_step_policy("throttle", FRAMES_PER_SECOND)
    report_devices()
    report_hashes()
    report_network()
    report_displays()
    report_steam()
    cloud = SteamCloud.new()
    Window.set_cursor("cursors/arrow")
    counter = FrameCounter.new()
    local settings = Application.settings() or {}
    -- A second process of the sample (the join settings) keeps a save of its own.
    save = SaveGame.load(settings.save_slot)
    addons = ModsAndDlc.start()
    ring = UnitRing.new(RING_UNITS, RING_RADIUS)
    print(string.format("ring: %d units at radius %g, facing the centre within %.4f rad",
        ring:count(), RING_RADIUS, ring:worst_facing_error()))
    world = build_world()
    crates = FallingCrates.new(world)
    car = DrivingCar.new(world)
    walker = RampWalker.new(world)
    navigator = NavmeshWalker.new(world, yard_level)
    arm = WavingArm.new(world)
    character = WalkingCharacter.new(world)
    movie = IntroMovie.new(world)
    view = build_view(world)
    shading = DayAndDusk.new(world)
    debug_lines = DebugLines.new(world, view.unit)
    overlay = Overlay.new(world, "Korvalin sample", movie.player)
    rocks = RockField.new(world, view.unit)
    grass = Grass.new(world, view.unit)
    marks = DecalMarks.new(world, crates.floor, view.unit)
    crowd = Crowd.new(world, { character.unit, navigator.unit })
    navigator.keep_apart = function(unit, from, to) return crowd:constrain(unit, from, to) end
    local steam_play = settings.steam_play or {}
    lan = SteamPlay.chosen(steam_play) and SteamPlay.new(world, settings.lan or {}, steam_play) or
        LanPlay.new(world, settings.lan or {})
    -- A LAN host publishes its address; a Steam host its lobby, once the lobby is made.
    steam_friends = SteamFriends.start(not lan.joining and lan.port and ("127.0.0.1:" .. lan.port) or
        nil)
    if frames_asked then
        print(string.format("init: running %d frames", frame_limit))
    else
        print(string.format("init: running %d frames, %g s of world time", frame_limit,
            RUN_WORLD_SECONDS))
    end
end

function update(dt)
    show_save()
    addons:poll()
    cloud:poll()
    if quitting then
        -- The game is over; only the save is awaited.
        quit()
        return
    end
    if key("esc", "esc") > 0 then
        quit("escape pressed")
        return
    end
    local x, y = steering()
    if x ~= 0 or y ~= 0 then
        ring:move(Vector3(x, y, 0) * (RING_SPEED * WORLD_STEP))
    end
    ring:turn(RING_TURN_PER_SECOND * WORLD_STEP)
    spin_boxes(WORLD_STEP)
    listen(world)
    walker:update(WORLD_STEP)
    car:update()
    crates:place_blocks()
    movie:update(WORLD_STEP)
    navigator:update(WORLD_STEP)
    character:update(WORLD_STEP)
    crowd:update(WORLD_STEP, view.unit)
    keep_sparking()
    debug_lines:update()
    overlay:draw(counter.frames)
    rocks:update()
    grass:update()
    World.update(world, WORLD_STEP)
    world_updates = world_updates + 1
    crates:update(WORLD_STEP)
    shading:update(World.time(world))
    if math.floor(World.time(world)) > lamp_step then
        lamp_step = math.floor(World.time(world))
        tune_lamp(lamp_step)
        if lamp_step == 1 then
            local hum = OrvellaWorld.trigger_event(World.orvella_world(world), "hum", listening_box)
            print(string.format("sound: the left box's lamp hums, %s",
                hum >= 0 and "started" or "not started"))
        end
    end
    if not breeze and World.time(world) >= BREEZE_AT then
        breeze = OrvellaWorld.add_sound_scape_source(World.orvella_world(world), "breeze",
            Vector3(0, 2, 1), {radius = 1.5, range = 40, min_wait = 4, max_wait = 6})
        print(string.format("sound: breeze scape source %s at %.2f s of world time",
            tostring(breeze), World.time(world)))
    end
    arm:update()
    rocks:report()
    marks:update(WORLD_STEP)
    lan:update(dt, World.time(world))
    if counter:tick(dt) and headless then
        print(string.format("progress: %d frames drawn of %d to draw", counter.frames, frame_limit))
    end
    -- The reports keep to the world's seconds, so a run prints the same game however slowly it
    -- draws.
    if world_updates % FRAMES_PER_SECOND == 0 then
        print(string.format("update: %d s of world time, %d frames (last step %.4f s)",
            world_updates / FRAMES_PER_SECOND, counter.frames, World.delta_time(world)))
        crates:report()
        shading:report()
        car:report()
        walker:report()
    end
    if lan:finished() then
        quit(lan.over_text)
    elseif counter.frames >= frame_limit and (frames_asked or not lan:busy()) then
        -- Network play that is still under way goes on past the sample's own span, to its own
        -- bound; a frame count asked for is kept.
        quit(frames_asked and "frame limit" or "world time is up")
    end
end

function render()
    Application.render_world(world, view.camera, view.viewport, shading.environment)
end

function shutdown()
    save:save(ring)
    -- The story has been lifting the yard's linked part since the first update.
    local _, _, z = Vector3.to_elements(Unit.world_position(lifted, 0))
    print(string.format("story: the yard's linked part rose %.3f m in %.2f s of world time", z,
        World.time(world)))
    movie:report()
    lan:stop()
    steam_friends:stop()
    Application.destroy_viewport(world, view.viewport)
    Application.release_world(world)
    -- A failed network play is an outcome of the game, not a fault of the program: the process
    -- ends as any other run does, and this line is what a run of two processes is judged by
    -- (scripts/run --lan).
    local failure = lan:failure_text()
    if failure then
        lan:say("play failed: " .. failure)
    end
    print(string.format("shutdown: %d frames in %.2f s of wall time", counter.frames, counter.time))
end
