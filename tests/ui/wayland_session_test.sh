#!/usr/bin/env bash
# The program in a Wayland session without a tray, as on GNOME: weston's headless compositor and
# Qt's Wayland platform. The real program answers a second start's --new-profile and --quit, and
# the application's closing tests run on real Wayland windows: closing quits unless a profile
# needs the program, which then stays and says so once.
#
# wayland_session_test.sh KESTRUNE APP_WINDOW_TEST
set -euo pipefail

program=$1 window_test=$2

if ! command -v weston >/dev/null; then
    echo "SKIP: weston is missing (scripts/debian-packages.txt lists it)"
    exit 77
fi
if ! compgen -G "/usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so" >/dev/null; then
    echo "SKIP: Qt's Wayland platform is missing (qt6-wayland)"
    exit 77
fi

source "$(dirname "$0")/session_common.sh"

fail() {
    echo "FAIL: $*"
    echo "--- compositor output"; cat "$work/weston.log" || true
    echo "--- program output"; cat "$work/kestrune.log" || true
    exit 1
}


export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY DBUS_SESSION_BUS_ADDRESS

weston --backend=headless-backend.so --socket=kestrune-test --width=1280 --height=800 >"$work/weston.log" 2>&1 &
pids+=($!)
wait_for 10 test -S "$XDG_RUNTIME_DIR/kestrune-test" || fail "weston did not start"
export WAYLAND_DISPLAY=kestrune-test QT_QPA_PLATFORM=wayland

settings=$XDG_CONFIG_HOME/Kestrune/Kestrune.ini
"$program" >"$work/kestrune.log" 2>&1 &
kestrune=$!
pids+=($kestrune)
wait_for 15 test -S "$XDG_RUNTIME_DIR/kestrune.socket" || fail "the program does not listen"
wait_for 10 grep -q '^Profiles=.*1' "$settings" || fail "the program stored no profile"
"$program" --new-profile || fail "--new-profile failed"
wait_for 10 grep -q '^Profiles=.*1 2' "$settings" || fail "--new-profile added no profile"
"$program" --quit >/dev/null || fail "--quit failed"
wait_for 20 bash -c "! kill -0 $kestrune 2>/dev/null" || fail "--quit did not end the program"
status=0
wait "$kestrune" || status=$?
((status == 0)) || fail "the program ended with status $status"

# The test binary makes a home of its own: the compositor's socket goes by its full path.
WAYLAND_DISPLAY=$XDG_RUNTIME_DIR/kestrune-test "$window_test" -platform wayland \
    --gtest_filter='Application.Closing*:Application.ASecondStart*:Application.TheHeaderMenu*' ||
    fail "the closing tests failed on Wayland"
echo "PASS"
