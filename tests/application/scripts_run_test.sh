#!/usr/bin/env bash
# Runs scripts/run (repository root $1) on the test build ($2), headless, for five frames: it must
# exit with 0 after the sample's quit line.
set -uo pipefail
log=$(KORVALIN_BUILD_DIR="$2" KORVALIN_SAMPLE_FRAMES=5 DISPLAY= WAYLAND_DISPLAY= \
    bash "$1/scripts/run" 2>&1)
status=$?
printf '%s\n' "$log"
if [[ $status -ne 0 ]]; then
    echo "scripts/run exited with $status"
    exit 1
fi
if ! grep -qF '[Lua] quit: frame limit after 5 frames' <<<"$log"; then
    echo "scripts/run did not run the sample to its frame limit"
    exit 1
fi
