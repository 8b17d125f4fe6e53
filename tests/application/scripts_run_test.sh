#!/usr/bin/env bash
# Runs scripts/run (repository root $1) on the test build ($2), headless, for five frames, twice,
# with a user data folder of its own: each run must list the engine's script tables, place its
# ring of units, keep them facing the centre while it turns, lower its ambience bus, hear of its
# boxes' spawn events through their flow, see the yard's flow spawn a box
# and play its stories (one lifting a unit), blow a breeze in its wind field, and exit with 0
# after the sample's quit line; the second run must find the save the first one left, its run
# counter grown. A third run plays a Steam user (scripts/run starts a hub program for it): the
# sample lists the user's friend, hosts over a Steam lobby instead of LAN and publishes the lobby
# as where to join, and scores its run counter, kept in the user's cloud files, on a leaderboard.
set -uo pipefail
data_home=$(mktemp -d)
trap 'rm -rf "$data_home"' EXIT

run_sample() {
    log=$(KORVALIN_STEAM_USER="${3:-}" KORVALIN_BUILD_DIR="$2" KORVALIN_SAMPLE_FRAMES=5 DISPLAY= \
        WAYLAND_DISPLAY= \
        XDG_DATA_HOME="$data_home" bash "$1/scripts/run" 2>&1)
    status=$?
    printf '%s\n' "$log"
    if [[ $status -ne 0 ]]; then
        echo "scripts/run exited with $status"
        exit 1
    fi
    if ! grep -qE '\[Lua\] ring: 8 units at radius 5, facing the centre within 0\.000[0-9] rad' \
        <<<"$log" ||
        ! grep -qE '\[Lua\] ring: turned 0\.[0-9]+ rad, facing the centre within 0\.000[0-9] rad' \
            <<<"$log"; then
        echo "the sample did not keep its ring of units facing the centre"
        exit 1
    fi
    if ! grep -qE '\[Lua\] script tables: [0-9]+ registered: .*\bVector3\b' <<<"$log" ||
        ! grep -qE '\[Lua\] script tables: .*, SaveSystem, ' <<<"$log"; then
        echo "the boot did not register the engine's script tables"
        exit 1
    fi
    if ! grep -qE "\[Lua\] flow: box spawned, spawn event 3$" <<<"$log"; then
        echo "the boxes' spawn events did not reach the boot script"
        exit 1
    fi
    if ! grep -qE '\[Lua\] units: 2 boxes spun [0-9]\.[0-9]*[1-9][0-9]* rad, box group hidden on [1-9][0-9]* frames, shown: (true|false)$' \
        <<<"$log"; then
        echo "the sample's boxes did not spin or blink through the Unit table"
        exit 1
    fi
    if ! grep -qF "[Lua] level: loaded, its flow spawned 1 unit(s)" <<<"$log" ||
        ! grep -qF "[Lua] story: the yard's sway passed its mark" <<<"$log"; then
        echo "the yard's flow did not spawn its box or play its story"
        exit 1
    fi
    if ! grep -qE "\[Lua\] story: the yard's linked part rose 0\.[0-9]*[1-9]" <<<"$log"; then
        echo "the yard's story did not lift its linked part"
        exit 1
    fi
    if ! grep -qF '[Lua] hash: md5 of "korvalin" is 5f115cfaf0169a34f9b4fff618c2ee5f, base64 "a29ydmFsaW4=" decodes back: true' \
        <<<"$log"; then
        echo "the sample's digest or base64 round trip went wrong"
        exit 1
    fi
    # The chimes come as the crates land and the breeze from 2 s, after these five frames: the
    # sample game's WAV test hears them.
    if ! grep -qF '[Lua] sound: heard from the left box'"'"'s camera, ambience bus at -6 dB' \
        <<<"$log"; then
        echo "the sample did not lower its ambience bus"
        exit 1
    fi
    if ! grep -qF '[Lua] wind: entry 0 blows (2.00, 0.00, 0.40) at the sparks' <<<"$log"; then
        echo "the sample did not add its breeze to the world's wind field"
        exit 1
    fi
    if ! grep -qF '[Lua] quit: frame limit after 5 frames' <<<"$log"; then
        echo "scripts/run did not run the sample to its frame limit"
        exit 1
    fi
}

run_sample "$@"
if ! grep -qF '[Lua] save: run 1 (first run: no save yet, which the save system logs as "Missing filename sample")' \
    <<<"$log"; then
    echo "the first run did not start a save of its own"
    exit 1
fi
run_sample "$@"
if ! grep -qE '\[Lua\] save: run 2, unit 1 was left at \(-?[0-9.]+, -?[0-9.]+, -?[0-9.]+\)$' \
    <<<"$log"; then
    echo "the second run did not find the first run's save"
    exit 1
fi
run_sample "$@" "Player One"
if ! grep -qE '\[Lua\] steam friends: 1: Player Two \(offline\)$' <<<"$log" ||
    ! grep -qE '\[Lua\] steam play: hosting lobby [0-9a-f]+ "Korvalin sample" as Player One, connect "\+connect_lobby [0-9]+"$' \
        <<<"$log"; then
    echo "the sample did not list its user's friend, or host over a Steam lobby and publish it"
    exit 1
fi
# The score's detail is the frames a second the run drew.
if ! grep -qE '\[Lua\] leaderboard: Player One is #1 of 1 on sample_runs with 1 run\(s\), drawing [0-9]+ frames a second$' \
    <<<"$log"; then
    echo "the sample did not keep its run counter in the cloud or score it on its leaderboard"
    exit 1
fi
