#!/usr/bin/env bash
# Runs scripts/run (repository root $1) on the test build ($2), headless, for five frames: it must
# place its ring of units, keep them facing the centre while it turns, and exit with 0 after the
# sample's quit line.
set -uo pipefail
log=$(KORVALIN_BUILD_DIR="$2" KORVALIN_SAMPLE_FRAMES=5 DISPLAY= WAYLAND_DISPLAY= \
    bash "$1/scripts/run" 2>&1)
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
if ! grep -qF '[Lua] quit: frame limit after 5 frames' <<<"$log"; then
    echo "scripts/run did not run the sample to its frame limit"
    exit 1
fi
