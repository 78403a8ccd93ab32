#!/usr/bin/env bash
# The program in a real X session: Xvfb with trayer as the tray host, a real rsync daemon on
# loopback as the server of a Backup profile that starts at login. Checks that the tray icon is
# embedded, the window shows its pages, a second start reaches the first (hiding the window and
# starting the backup), the result balloon appears under the icon, a click on it shows the window,
# a click on the icon opens the menu, "Show" brings the window back, and Ctrl+Q ends the program.
# Then under a window manager (openbox): the frame shows the title and the header does not;
# closing the window keeps the program while there is a tray, and ends it without one when no
# profile needs it. Then, where xfce4-panel is installed, the same program under a
# StatusNotifierItem tray (as on Xfce and KDE Plasma), which does not say where its icon is: the
# icon is there with the program's state as tool tip, and the result of a backup goes to a desktop
# notification, never to a balloon at a guessed place. Screenshots go to OUTPUT_DIR.
#
# x_session_test.sh KESTRUNE X_SESSION_SETUP OUTPUT_DIR
set -euo pipefail

program=$1 setup=$2 output=$3

if [[ "${X_SESSION_INNER:-}" != 1 ]]; then
    for tool in xvfb-run trayer openbox xdotool xwininfo import convert rsync; do
        if ! command -v "$tool" >/dev/null; then
            echo "SKIP: $tool is missing (scripts/debian-packages.txt lists it)"
            exit 77
        fi
    done
    rm -rf "$output"
    mkdir -p "$output"
    X_SESSION_INNER=1 exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi

source "$(dirname "$0")/session_common.sh"

fail() {
    echo "FAIL: $*"
    import -window root "$output/failure.png" 2>/dev/null || true
    echo "--- program output"; cat "${log:-$work/kestrune.log}" || true
    exit 1
}


# A search that meets a window closing under it fails with an X error (BadWindow): such a search
# says nothing and is tried again.
visible_window() {
    local id attempt
    for attempt in 1 2 3 4 5; do
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
        [[ -n $id ]] && echo "$id" && return 0
        sleep 0.1
    done
    return 1
}
no_visible_window() {
    local out
    out=$(xdotool search --onlyvisible --name "^$1\$" 2>&1) && return 1
    [[ $out != *"X Error"* ]]
}

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/module"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS

# The rsync daemon on a free loopback port.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/rsyncd.conf" <<CONF
use chroot = no
pid file = $work/rsyncd.pid
log file = $work/rsyncd.log
[backup]
    path = $work/module
    read only = no
    uid = $(id -u)
    gid = $(id -g)
CONF
rsync --daemon --no-detach --config="$work/rsyncd.conf" --address=127.0.0.1 --port="$port" &
pids+=($!)

mkdir -p "$work/alpha" && echo "first file" >"$work/alpha/notes.txt"
"$setup" 1 "$work/alpha" 127.0.0.1 "$port" /backup 1 \
    3 "$work/beta" 127.0.0.1 "$port" /backup 0 \
    2 "$work/gamma" 127.0.0.1 "$port" /backup 0 || fail "could not write the settings"

# The tray host along the top edge, as a panel with the icons at its right end.
trayer --edge top --align right --expand true --widthtype request --height 24 --SetDockType true &
trayer=$!
pids+=($trayer)
wait_for 10 xdotool search --name '^panel$' || fail "trayer did not start"

"$program" >"$work/kestrune.log" 2>&1 &
kestrune=$!
pids+=($kestrune)
title=$(printf 'Kestrune %s' "$(sed -n 's/^project(Kestrune VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")")
wait_for 15 visible_window "$title" || fail "the window '$title' did not show"

# The tray icon: an embedded window of about 22 pixels inside trayer's panel, to the panel's right.
panel=$(xdotool search --name '^panel$' | head -1)
icon_geometry() {
    xwininfo -tree -id "$panel" | awk '/^ +0x/ && $0 !~ /has no name/ || /^ +0x/ { print }' |
        grep -oE '[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+ +\+[0-9]+\+[0-9]+' | awk '{ print $1, $2 }' |
        awk '{ split($1, s, /[x+]/); if (s[1] >= 16 && s[1] <= 32 && s[2] >= 16 && s[2] <= 32) print $2 }' | head -1
}
wait_for 10 test -n "$(icon_geometry)" || fail "no icon is embedded in the tray"
read -r icon_x icon_y < <(icon_geometry | tr '+' ' ')
icon_x=$((icon_x + 11)) icon_y=$((icon_y + 11))
echo "tray icon centre at $icon_x,$icon_y"

window=$(visible_window "$title" | head -1)
shoot_window() { sleep 0.5; import -window "$window" "$output/$1.png"; }
eval "$(xdotool getwindowgeometry --shell "$window")"
win_x=$X win_y=$Y win_w=$WIDTH
tab_y=$((win_y + 40))
shoot_window window-profile
xdotool mousemove $((win_x + win_w - 140)) $tab_y click 1
shoot_window window-queue
xdotool mousemove $((win_x + win_w - 75)) $tab_y click 1
shoot_window window-log
xdotool mousemove $((win_x + 10 + 45)) $tab_y click 1

# A second start hands its URL to the first and ends: the window hides and the backup runs.
"$program" kestrune://launchedAtLogin >"$work/second.log" 2>&1 || fail "the second start failed: $(cat "$work/second.log")"
kill -0 "$kestrune" 2>/dev/null || fail "the first program ended"
wait_for 10 no_visible_window "$title" || fail "the window did not hide at the login start"
wait_for 60 visible_window "Kestrune balloon" || fail "no balloon appeared"
balloon=$(visible_window "Kestrune balloon" | head -1)
eval "$(xdotool getwindowgeometry --shell "$balloon")"
import -window root "$work/root.png"
test -f "$work/module/notes.txt" || fail "the backup did not reach the daemon"
echo "balloon at $X,$Y ${WIDTH}x$HEIGHT"
((Y > icon_y && Y < icon_y + 40)) || fail "the balloon is not just below the icon (y $Y, icon $icon_y)"
((X <= icon_x && X + WIDTH >= icon_x)) || fail "the balloon is not under the icon (x $X..$((X + WIDTH)), icon $icon_x)"
convert "$work/root.png" -crop "$((WIDTH + 200))x$((HEIGHT + 80))+$((X - 100))+0" +repage "$output/tray-balloon.png"

# A click on the result's balloon shows the window at the profile that ran; a login start hides it
# again.
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
wait_for 10 visible_window "$title" || fail "a click on the balloon did not show the window"
wait_for 5 no_visible_window "Kestrune balloon" || fail "the click did not close the balloon"
window=$(visible_window "$title" | head -1)
shoot_window window-from-balloon
"$program" kestrune://launchedAtLogin >"$work/second.log" 2>&1 || fail "the third start failed: $(cat "$work/second.log")"
wait_for 10 no_visible_window "$title" || fail "the window did not hide at the login start"

# A click on the icon closes any balloon (here the one of the pointer over the icon) and opens the
# menu; "Show" brings the window back.
xdotool mousemove 600 400
sleep 1
xdotool mousemove "$icon_x" "$icon_y"
wait_for 10 visible_window "Kestrune balloon" || fail "hovering the icon showed no balloon"
xdotool mousemove "$icon_x" "$icon_y" click 1
wait_for 10 visible_window "Kestrune menu" || fail "a click on the icon opened no menu"
wait_for 5 no_visible_window "Kestrune balloon" || fail "the click did not close the balloon"
import -window root "$work/root.png"
menu=$(visible_window "Kestrune menu" | head -1)
eval "$(xdotool getwindowgeometry --shell "$menu")"
convert "$work/root.png" -crop "$((WIDTH + 200))x$((HEIGHT + 60))+$((X - 100))+0" +repage "$output/tray-menu.png"
xdotool mousemove $((X + 30)) $((Y + 12)) click 1
wait_for 10 visible_window "$title" || fail "Show did not bring the window back"
window=$(visible_window "$title" | head -1)
shoot_window window-shown-again

# Hovering the icon shows the last status message; leaving closes that balloon.
xdotool mousemove 600 400
sleep 1
xdotool mousemove "$icon_x" "$icon_y"
wait_for 10 visible_window "Kestrune balloon" || fail "hovering the icon showed no balloon"
balloon=$(visible_window "Kestrune balloon" | head -1)
eval "$(xdotool getwindowgeometry --shell "$balloon")"
import -window root "$work/root.png"
convert "$work/root.png" -crop "$((WIDTH + 200))x$((HEIGHT + 80))+$((X - 100))+0" +repage "$output/tray-hover.png"
xdotool mousemove 600 400
wait_for 10 no_visible_window "Kestrune balloon" || fail "leaving the icon did not close the hover balloon"

# Ctrl+Q in the window quits: nothing runs any more.
# There is no window manager: click into the window to give it the focus, then type.
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + 200)) click 1
xdotool windowfocus --sync "$window" || true
xdotool key ctrl+q
wait_for 20 bash -c "! kill -0 $kestrune" || fail "Ctrl+Q did not end the program"

# The dark pixels where the header draws its own title: the middle of its top, clear of the tabs.
title_pixels() {
    convert "$1" -crop "160x18+$(($2 / 2 - 80))+5" +repage -colorspace gray -threshold 40% -negate \
        -format '%[fx:round(mean*w*h)]' info:
}
no_wm_width=$(identify -format %w "$output/window-profile.png")
(($(title_pixels "$output/window-profile.png" "$no_wm_width") > 20)) ||
    fail "without a window manager the header shows no title"

# Under openbox, with a profile that needs nothing in the background.
openbox >/dev/null 2>&1 &
pids+=($!)
sleep 1
export XDG_CONFIG_HOME=$work/plain
"$setup" 3 "$work/delta" 127.0.0.1 "$port" /backup 0 || fail "could not write the second settings"
# openbox closes the active window on Alt+F4, as it asks a window to close itself.
close_window() {
    xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
    sleep 0.3
    xdotool key alt+F4
}
start_decorated() {
    "$program" >>"$work/kestrune.log" 2>&1 &
    kestrune=$!
    pids+=($kestrune)
    wait_for 15 visible_window "$title" || fail "the window did not show under openbox"
    window=$(visible_window "$title" | head -1)
}
start_decorated
shoot_window window-decorated
decorated_width=$(identify -format %w "$output/window-decorated.png")
(($(title_pixels "$output/window-decorated.png" "$decorated_width") == 0)) ||
    fail "under a window manager the header shows the title as well"

close_window "$window"
wait_for 10 no_visible_window "$title" || fail "Alt+F4 did not close the window"
sleep 1
kill -0 "$kestrune" 2>/dev/null || fail "with a tray, closing the window ended the program"
"$program" --quit >/dev/null || fail "--quit failed"
wait_for 20 bash -c "! kill -0 $kestrune" || fail "--quit did not end the program"

kill "$trayer"
sleep 1
start_decorated
close_window "$window"
wait_for 20 bash -c "! kill -0 $kestrune" || fail "without a tray, closing the window did not end the program"
status=0
wait "$kestrune" || status=$?
((status == 0)) || fail "the program ended with status $status after the window closed"

echo "--- program output"; cat "$work/kestrune.log"

# A StatusNotifierItem tray: xfce4-panel on a session bus of the test's own.
missing=""
for tool in xfce4-panel dbus-daemon dbus-send dbus-monitor; do
    command -v "$tool" >/dev/null || missing+=" $tool"
done
if [[ -n $missing ]]; then
    echo "PASS: screenshots in $output (the StatusNotifierItem part skipped:$missing missing," \
        "scripts/debian-packages.txt lists the packages)"
    exit 0
fi
# trayer is gone (killed above); the first part's settings again, with its Backup profile.
export XDG_CONFIG_HOME=$work/home/.config
# The bus starts xfce4-panel's settings service and nothing else: the desktop's keyring, started
# on demand, would wait for a password prompt that nobody answers.
mkdir -p "$work/services"
cp /usr/share/dbus-1/services/org.xfce.Xfconf.service "$work/services/" 2>/dev/null || true
cat >"$work/bus.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <servicedir>$work/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --fork --print-address=3 --print-pid=4 3>"$work/bus.address" \
    4>"$work/bus.pid" || fail "no session bus"
pids+=("$(cat "$work/bus.pid")")
export DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE=1
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus.address")
on_bus() {
    dbus-send --session --print-reply --dest="$1" "$2" org.freedesktop.DBus.Properties.Get string:"$3" string:"$4"
}
watcher_items() {
    on_bus org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.kde.StatusNotifierWatcher \
        RegisteredStatusNotifierItems | grep -o 'string "[^"]*"' | sed 's/^string "\(.*\)"$/\1/'
}
xfce4-panel >"$work/panel.log" 2>&1 &
pids+=($!)
host_registered() {
    on_bus org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.kde.StatusNotifierWatcher \
        IsStatusNotifierHostRegistered | grep -q 'boolean true'
}
wait_for 30 host_registered || fail "xfce4-panel offered no StatusNotifierItem tray: $(cat "$work/panel.log")"
dbus-monitor --session "interface='org.freedesktop.Notifications',member='Notify'" >"$work/notify.txt" 2>&1 &
pids+=($!)

echo "second file" >"$work/alpha/more.txt"
log=$work/kestrune-sni.log
"$program" kestrune://launchedAtLogin >"$work/kestrune-sni.log" 2>&1 &
kestrune=$!
pids+=($kestrune)
has_item() { [[ -n $(watcher_items) ]]; }
wait_for 15 has_item || fail "the program put no icon into the StatusNotifierItem tray"
item=$(watcher_items | head -1)
wait_for 60 grep -q "Uploaded 'more.txt'" "$work/notify.txt" || fail "the result went to no desktop notification"
no_visible_window "Kestrune balloon" || fail "a balloon opened although the tray does not say where its icon is"
# After the backup its schedule stays armed, and the icon's tool tip says so.
tool_tip() {
    on_bus "${item%%/*}" "/${item#*/}" org.kde.StatusNotifierItem ToolTip | grep -o 'string "Kestrune — [^"]*"'
}
wait_for 5 eval 'tool_tip | grep -q "waiting for scheduled backups"' ||
    fail "the icon's tool tip does not say the program's state: $(tool_tip)"
echo "StatusNotifierItem $item, tool tip $(tool_tip)"
test -f "$work/module/more.txt" || fail "the backup did not reach the daemon"
import -window root "$work/root.png"
convert "$work/root.png" -crop 500x40+780+0 +repage "$output/sni-tray.png"
kill "$kestrune"
echo "--- program output"; cat "$work/kestrune-sni.log"
echo "PASS: screenshots in $output"
