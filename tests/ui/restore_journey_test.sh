#!/usr/bin/env bash
# Getting files back through the real program in a real X session (Xvfb, trayer as the tray
# host), typed and clicked with xdotool, against a real rsync daemon on loopback. A Backup profile
# with snapshots has three backups on the server: two made earlier (kestrune-sync uploads into
# dated snapshot folders, "latest" pointing at the newer) and one the program makes itself at a
# login start. Then, from "Restore" in the tray menu: a deleted folder goes back to its place after
# the review; an older version of a file goes beside the current one; another goes in its place
# and "Undo Last Restore" puts the current file back; a folder is restored into another folder;
# a large restore under a download limit is stopped, leaving no half file under its final name and
# the replaced file kept aside. Screenshots of each step go to OUTPUT_DIR.
#
# Keys do most of it: the buttons' underlined letters (Alt+R, Alt+V, Alt+B, Alt+P, Alt+U, Alt+A),
# typing a name into the tree, Return for a dialog's default button. Clicks go where keys cannot:
# the tray icon, an empty spot of the tree or the snapshot list (to give it the keyboard), and the
# page's Stop, found from the main window's right edge. The main window comes up through a second
# start of the program, as a user's second launch does.
#
# restore_journey_test.sh KESTRUNE KESTRUNE_SYNC X_SESSION_SETUP OUTPUT_DIR
set -euo pipefail

program=$1 sync=$2 setup=$3 output=$4

if [[ "${X_SESSION_INNER:-}" != 1 ]]; then
    for tool in xvfb-run trayer xdotool xwininfo import rsync cmp; do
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

shot=0
fail() {
    echo "FAIL: $*" >&2
    import -window root "$output/failure.png" 2>/dev/null || true
    echo "--- program output" >&2; cat "$work/kestrune.log" >&2 || true
    exit 1
}
# The whole screen: the dialogs are windows of their own.
screenshot() {
    sleep 0.4
    shot=$((shot + 1))
    import -window root "$output/$(printf '%02d' $shot)-$1.png"
}

# A search that meets a window closing under it fails with an X error (BadWindow): such a search
# says nothing and is tried again.
visible_window() {
    local id attempt
    for attempt in 1 2 3 4 5; do
        id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -1)
        [[ -n $id ]] && echo "$id" && return 0
        sleep 0.1
    done
    return 1
}
no_visible_window() {
    local out
    out=$(xdotool search --onlyvisible --name "$1" 2>&1) && return 1
    [[ $out != *"X Error"* ]]
}
# Waits for the window named like `pattern` and gives it the keyboard (there is no window manager).
focus_window() {
    wait_for 15 visible_window "$1" || fail "no window named '$1' showed"
    local id
    id=$(visible_window "$1")
    xdotool windowfocus --sync "$id" 2>/dev/null || true
    sleep 0.3
    echo "$id"
}
keys() { xdotool key --delay 60 "$@"; }
# The review plans first: Restore is enabled once it knows what would change. Return presses
# the default button, so it is pressed until the review has gone.
confirm_review() {
    local review attempt
    review=$(focus_window '^Review Restore$')
    screenshot "$1"
    for attempt in $(seq 1 50); do
        xdotool windowfocus "$review" 2>/dev/null || true
        keys Return
        sleep 0.3
        no_visible_window '^Review Restore$' && return 0
    done
    fail "the review's Restore never took effect"
}
# The run of a restore has ended when the strip no longer names it; files are checked instead.
wait_file_equal() {
    wait_for "$3" cmp -s "$1" "$2" || fail "$2 is not $1 after the restore"
}

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/module"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/rsyncd.conf" <<CONF
use chroot = no
munge symlinks = no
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
remote=rsync://127.0.0.1:$port/backup

# The profile's folder: photos (to delete and get back), a report that changes between backups,
# and a large file to stop a restore of.
docs=$work/docs
mkdir -p "$docs/photos/trip"
head -c 40000 /dev/urandom >"$docs/photos/beach.jpg"
head -c 25000 /dev/urandom >"$docs/photos/trip/hill.jpg"
echo "just a note" >"$docs/photos/trip/notes.txt"
head -c 6000000 /dev/urandom >"$docs/big.bin"
echo "first draft" >"$docs/report.txt"
touch -d '2 days ago 09:00' "$docs/report.txt"
mkdir -p "$work/expected"
cp -a "$docs/photos" "$docs/report.txt" "$docs/big.bin" "$work/expected/"
mv "$work/expected/report.txt" "$work/expected/report-1.txt"

snapshot1=$(date -d '2 days ago 10:00' +%Y-%m%d-%H)
snapshot2=$(date -d 'yesterday 18:00' +%Y-%m%d-%H)
"$sync" upload "$docs" "$remote/$snapshot1" >"$work/sync.log" 2>&1 || fail "backup 1: $(cat "$work/sync.log")"
printf 'second draft, longer\n' >"$docs/report.txt"
touch -d 'yesterday 17:00' "$docs/report.txt"
cp -a "$docs/report.txt" "$work/expected/report-2.txt"
"$sync" upload "$docs" "$remote/$snapshot2" >"$work/sync.log" 2>&1 || fail "backup 2: $(cat "$work/sync.log")"
"$sync" symlink "$remote/latest" "$snapshot2" >"$work/sync.log" 2>&1 || fail "latest: $(cat "$work/sync.log")"

# The third backup is the program's own, at a login start; restores are limited to 300 KB/s. The
# large file is small by then: the older snapshots hold it large.
printf 'third draft, the current one\n' >"$docs/report.txt"
cp -a "$docs/report.txt" "$work/expected/report-3.txt"
head -c 1000 /dev/urandom >"$docs/big.bin"
cp -a "$docs/big.bin" "$work/expected/big-local.bin"
"$setup" 1 "$docs" 127.0.0.1 "$port" /backup 1 SnapShot=1 DownloadLimit=300 || fail "could not write the settings"

trayer --edge top --align right --expand true --widthtype request --height 24 --SetDockType true &
pids+=($!)
wait_for 10 xdotool search --name '^panel$' || fail "trayer did not start"

"$program" kestrune://launchedAtLogin >"$work/kestrune.log" 2>&1 &
kestrune=$!
pids+=($kestrune)
latest_is_new() { [[ $(readlink "$work/module/latest") != "$snapshot2" ]]; }
wait_for 60 latest_is_new || fail "the program's backup made no new snapshot"
snapshot3=$(basename "$(readlink "$work/module/latest")")
[[ $snapshot3 == "$(date +%Y-%m%d-%H)" || $snapshot3 == "$(date -d '1 hour ago' +%Y-%m%d-%H)" ]] ||
    fail "the program's snapshot is named $snapshot3"
cmp -s "$docs/report.txt" "$work/module/$snapshot3/report.txt" || fail "the program's backup did not hold the report"

# The tray icon's menu: Show, Quit, the profile's line, Restore ▸ (the profile).
panel=$(xdotool search --name '^panel$' | head -1)
icon_geometry() {
    xwininfo -tree -id "$panel" | grep -oE '[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+ +\+[0-9]+\+[0-9]+' |
        awk '{ split($1, s, /[x+]/); if (s[1] >= 16 && s[1] <= 32 && s[2] >= 16 && s[2] <= 32) print $2 }' | head -1
}
wait_for 10 test -n "$(icon_geometry)" || fail "no icon is embedded in the tray"
read -r icon_x icon_y < <(icon_geometry | tr '+' ' ')
xdotool mousemove $((icon_x + 11)) $((icon_y + 11)) click 1
menu=$(focus_window '^Kestrune menu$')
keys Down Down Down Down Right
wait_for 5 eval '[[ $(xdotool search --onlyvisible --name "^Kestrune menu$" | wc -l) -ge 1 ]]'
screenshot tray-restore-menu
keys Return

# 1. The photos folder is deleted; it comes back from the latest snapshot to its place.
rm -rf "$docs/photos"
restore=$(focus_window '^Restore – docs$')
eval "$(xdotool getwindowgeometry --shell "$restore")"
rx=$X ry=$Y rw=$WIDTH rh=$HEIGHT
# The snapshots are listed, latest first: today's, and the three dated ones.
sleep 1
screenshot restore-window
# A click into the tree's empty space below its few rows gives it the keyboard; typing the start
# of a name selects it.
xdotool mousemove $((rx + rw * 2 / 3)) $((ry + rh * 3 / 4)) click 1
keys p h o t o s
screenshot photos-selected
keys alt+r
confirm_review review-folder
wait_for 20 test -f "$docs/photos/trip/notes.txt" || fail "the photos folder did not come back"
wait_file_equal "$work/expected/photos/trip/hill.jpg" "$docs/photos/trip/hill.jpg" 20
wait_file_equal "$work/expected/photos/beach.jpg" "$docs/photos/beach.jpg" 20
screenshot folder-restored

# 2. The report's versions: the current one (today's backup) first, then the two older ones. The
# oldest goes beside the current file, named with its snapshot's date.
restore=$(focus_window '^Restore – docs$')
xdotool mousemove $((rx + rw * 2 / 3)) $((ry + rh * 3 / 4)) click 1
keys r e p o r t
keys alt+v
versions=$(focus_window '^Versions of report.txt$')
sleep 1
screenshot versions
keys Down Down
keys alt+b
confirm_review review-beside
beside="$docs/report ($(date -d '2 days ago 10:00' '+%Y-%m-%d %H.%M')).txt"
wait_file_equal "$work/expected/report-1.txt" "$beside" 20
cmp -s "$work/expected/report-3.txt" "$docs/report.txt" || fail "restoring beside changed the current report"
screenshot beside-restored

# 3. The middle version in place of the current file; the current one is moved aside, and
# "Undo Last Restore" puts it back.
versions=$(focus_window '^Versions of report.txt$')
keys Up
keys alt+p
confirm_review review-in-place
wait_file_equal "$work/expected/report-2.txt" "$docs/report.txt" 20
find "$docs/.kestrune/restored-over" -name report.txt | grep -q . || fail "the replaced report was not kept aside"
screenshot in-place-restored
versions=$(focus_window '^Versions of report.txt$')
keys Escape
restore=$(focus_window '^Restore – docs$')
keys alt+u
question=$(focus_window '^Kestrune$')
screenshot undo-question
keys alt+u
wait_file_equal "$work/expected/report-3.txt" "$docs/report.txt" 20
test -f "$beside" || fail "undoing the last restore removed what an earlier one made"
screenshot undone

# 4. The photos folder of the oldest snapshot into another folder.
mkdir -p "$work/elsewhere"
restore=$(focus_window '^Restore – docs$')
# The list of snapshots takes the keyboard at a click below its rows; End chooses the oldest.
xdotool mousemove $((rx + 40)) $((ry + rh * 3 / 4)) click 1
keys End
sleep 1
xdotool mousemove $((rx + rw * 2 / 3)) $((ry + rh * 3 / 4)) click 1
keys p h o t o s
keys alt+r
review=$(focus_window '^Review Restore$')
keys alt+a
chooser=$(focus_window '^Restore To$')
keys ctrl+a
xdotool type --delay 20 "$work/elsewhere"
screenshot choose-folder
keys Return
confirm_review review-elsewhere
wait_file_equal "$work/expected/photos/trip/hill.jpg" "$work/elsewhere/photos/trip/hill.jpg" 20
cmp -s "$work/expected/photos/beach.jpg" "$work/elsewhere/photos/beach.jpg" || fail "beach.jpg did not come elsewhere"
screenshot elsewhere-restored

# 5. The large file of the oldest snapshot over the small local one, stopped part way.
restore=$(focus_window '^Restore – docs$')
xdotool mousemove $((rx + rw * 2 / 3)) $((ry + rh * 3 / 4)) click 1
keys b i g
keys alt+r
confirm_review review-large
sleep 2
"$program" >/dev/null 2>&1 || fail "a second start did not reach the program"
title=$(printf 'Kestrune %s' "$(sed -n 's/^project(Kestrune VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")")
main=$(focus_window "^$title\$")
screenshot large-running
# Stop at the top of the page's right column, by the window's right edge.
eval "$(xdotool getwindowgeometry --shell "$main")"
xdotool mousemove $((X + WIDTH - 68)) $((Y + 79)) click 1
# The run has ended when its pending file no longer grows.
part_still() {
    local before
    before=$(stat -c %s "$docs/.kestrune/part" 2>/dev/null || echo none)
    sleep 1
    [[ $(stat -c %s "$docs/.kestrune/part" 2>/dev/null || echo none) == "$before" ]]
}
wait_for 20 part_still || fail "Stop did not end the restore"
screenshot large-stopped
# No half file under a final name: big.bin is the local file as it was or the whole backup copy,
# and the local file's content is there or kept aside.
if [[ -f "$docs/big.bin" ]]; then
    cmp -s "$docs/big.bin" "$work/expected/big-local.bin" || cmp -s "$docs/big.bin" "$work/expected/big.bin" ||
        fail "a half-restored big.bin is under its final name ($(stat -c %s "$docs/big.bin") bytes)"
fi
kept=no
cmp -s "$docs/big.bin" "$work/expected/big-local.bin" 2>/dev/null && kept=yes
while IFS= read -r -d '' aside; do
    cmp -s "$aside" "$work/expected/big-local.bin" && kept=yes
done < <(find "$docs/.kestrune/restored-over" -name big.bin -print0 2>/dev/null)
[[ $kept == yes ]] || fail "the local big.bin is neither in place nor kept aside after the stop"
cmp -s "$docs/big.bin" "$work/expected/big.bin" 2>/dev/null && fail "the restore finished before it was stopped"
# The log page tells how the restores went.
xdotool mousemove $((X + WIDTH - 75)) $((Y + 40)) click 1
screenshot log-page
echo "--- program output"; cat "$work/kestrune.log"
echo "PASS: screenshots in $output"
