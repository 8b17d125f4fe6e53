#!/usr/bin/env bash
# LAN play of the sample through scripts/run (repository root $1) on the test build ($2), headless
# and without rendering, each process with a user data folder of its own, on a lobby port nobody
# uses. The case ($3):
#   failed-join  a joining process with no host, over a short bound (30 frames): it ends normally,
#                saying why its play failed, writes no crash report (it exits with 0, and the
#                judgement says so), and scripts/run's judgement fails the run and shows the
#                reason.
#   joined-run   a run of the sample's own (no -ini, its ten seconds of world time) that a player
#                joins and stays in: it ends on time, tells the player it leaves, and exits with 0.
set -uo pipefail
root=$1
build=$2
homes=$(mktemp -d)
joiner=
cleanup() {
    [[ -z "$joiner" ]] || kill "$joiner" 2>/dev/null
    rm -rf "$homes"
}
trap cleanup EXIT
port=$(python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
mkdir -p "$homes/host" "$homes/join"

# scripts/run with its arguments, as the side whose data folder is named; in a subshell of its own,
# which it becomes.
sample() {
    local home=$1
    shift
    exec env -u KORVALIN_STEAM_USER -u KORVALIN_STEAM_HUB -u KORVALIN_STEAM_DUMPS \
        -u KORVALIN_SAMPLE_FRAMES -u KORVALIN_SAMPLE_PLAY_SECONDS DISPLAY= WAYLAND_DISPLAY= \
        KORVALIN_BUILD_DIR="$build" KORVALIN_SAMPLE_LAN_PORT="$port" XDG_DATA_HOME="$homes/$home" \
        "$@"
}
fail() {
    echo "$1"
    exit 1
}

case ${3:-} in
failed-join)
    log=$(sample join env KORVALIN_SAMPLE_FRAMES=30 bash "$root/scripts/run" --join -no-rendering \
        2>&1)
    status=$?
    printf '%s\n' "$log"
    ((status != 0)) || fail "scripts/run passed a play in which no box was seen to move"
    grep -qE '^join: .*\[Lua\] lan: play failed: saw no box move in [0-9.]+ s of play$' <<<"$log" ||
        fail "the joining process did not say why its play failed"
    grep -qE '^join: .*\[Lua\] quit: frame limit after 30 frames$' <<<"$log" ||
        fail "the joining process did not end as a run does"
    grep -qxE 'scripts/run: LAN play failed: the join process saw no box move in [0-9.]+ s of play' \
        <<<"$log" || fail "scripts/run did not show why the play failed"
    # The fatal path's report goes to the log, and a dump to the crash dump folder.
    ! grep -qF 'Fatal Error!' <<<"$log" || fail "a failed play ended through the fatal error path"
    if [[ -n "$(ls -A "$homes/join/korvalin/crash_dumps" 2>/dev/null)" ]]; then
        fail "a failed play wrote a crash report: $(ls "$homes/join/korvalin/crash_dumps")"
    fi
    ;;
joined-run)
    # The player comes first and looks for a game: the run then has its whole ten seconds to be
    # joined. It stays well past them (a long play), unless told the game is over.
    exec {joiner_out}< <(sample join env KORVALIN_SAMPLE_PLAY_SECONDS=60 \
        bash "$root/scripts/run" --join -no-rendering 2>&1)
    joiner=$!
    joined_log=
    while IFS= read -r -u "$joiner_out" line; do
        joined_log+=$line$'\n'
        [[ "$line" == *"[Lua] lan: looking for a lobby at port $port" ]] && break
    done
    [[ -n "$joined_log" ]] || fail "the player did not start"
    host_log=$(sample host bash "$root/scripts/run" -no-rendering 2>&1)
    status=$?
    joined_log+=$(cat <&"$joiner_out")
    wait "$joiner" 2>/dev/null
    joiner=
    printf 'the run:\n%s\nthe player:\n%s\n' "$host_log" "$joined_log"
    ((status == 0)) || fail "the run exited with $status"
    for line in 'joined the lobby and the session' 'quit: world time is up after 600 frames' \
        'lan: leaving the game with 1 player(s) still in'; do
        grep -qF "$line" <<<"$host_log" || fail "the run's log lacks \"$line\""
    done
    grep -qE '\[Lua\] lan: the host [0-9a-f]+ ended the session$' <<<"$joined_log" ||
        fail "the player was not told that the game ended"
    ;;
*)
    fail "usage: scripts_run_lan_test.sh ROOT BUILD failed-join|joined-run"
    ;;
esac
