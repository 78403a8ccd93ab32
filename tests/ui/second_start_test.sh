#!/usr/bin/env bash
# Two real processes of the program on the offscreen platform: `--quit` without a running one
# says so and succeeds; a second start with `--new-profile` adds a profile in the first (which
# stores it at once), and `--quit` ends the first with status 0.
#
# second_start_test.sh KESTRUNE
set -euo pipefail

program=$1
source "$(dirname "$0")/session_common.sh"

fail() {
    echo "FAIL: $*"
    echo "--- first program's output"; cat "$work/first.log" 2>/dev/null || true
    exit 1
}


export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run QT_QPA_PLATFORM=offscreen
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
settings=$XDG_CONFIG_HOME/Kestrune/Kestrune.ini

out=$("$program" --quit) || fail "--quit without a running program failed"
[[ $out == *"not running"* ]] || fail "--quit without a running program said: $out"

"$program" >"$work/first.log" 2>&1 &
first=$!
pids+=("$first")
wait_for 15 test -S "$XDG_RUNTIME_DIR/kestrune.socket" || fail "the first program does not listen"
wait_for 10 grep -q '^Profiles=.*1' "$settings" || fail "the first program stored no profile"
grep -q '^Profiles=.*2' "$settings" && fail "a second profile before --new-profile"

"$program" --new-profile >"$work/second.log" 2>&1 || fail "--new-profile failed: $(cat "$work/second.log")"
kill -0 "$first" 2>/dev/null || fail "the first program ended"
wait_for 10 grep -q '^Profiles=.*1 2' "$settings" || fail "--new-profile added no profile: $(cat "$settings")"

out=$("$program" --quit) || fail "--quit failed"
[[ $out == *"asked"* ]] || fail "--quit said: $out"
wait_for 15 bash -c "! kill -0 $first 2>/dev/null" || fail "--quit did not end the first program"
status=0
wait "$first" || status=$?
((status == 0)) || fail "the first program ended with status $status"
echo "PASS"
