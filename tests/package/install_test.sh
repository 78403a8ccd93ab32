#!/usr/bin/env bash
# The Debian package end to end: makes it from the build folder, installs it with apt, runs the
# installed kestrune-sync against a loopback rsync daemon and the installed kestrune (and its demo)
# on an X server, removes it and checks that none of its files is left. Needs root (CI runs as
# root); skips with code 77 otherwise, and when a kestrune package is installed already (the test
# would replace it).
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
for tool in cpack dpkg-deb apt-get rsync xvfb-run xdotool; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
if dpkg-query -W -f='${Status}' kestrune 2>/dev/null | grep -q "installed"; then
    skip "a kestrune package is installed on this machine already"
fi

work=$(mktemp -d /tmp/kestrune-package-test.XXXXXX)
installed=no
daemon=""
cleanup() {
    local status=$?
    [[ -n "$daemon" ]] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
    if [[ $installed == yes ]]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=120 kestrune >/dev/null 2>&1 ||
            dpkg --purge kestrune >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT INT TERM

echo "== making the package"
cmake --install "$build" --prefix "$work/stage/usr" --strip >/dev/null
(cd "$work" && KESTRUNE_PACKAGE_FROM="$work/stage" cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/kestrune_*.deb)
dpkg-deb -f "$deb" Depends | grep -q "libqt6widgets6" || fail "the dependencies were not computed from the binaries"
if dpkg-deb -f "$deb" Depends | grep -Eq "(^|[ ,])(rsync|openssh-client)([ ,(]|$)"; then
    fail "rsync and the SSH client must not be required: $(dpkg-deb -f "$deb" Depends)"
fi
dpkg-deb -f "$deb" Recommends | grep -q "avahi-daemon" || fail "avahi-daemon is not recommended"
dpkg-deb -f "$deb" Recommends | grep -q "gnome-keyring" || fail "gnome-keyring is not recommended"
if command -v lintian >/dev/null; then
    lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian found errors"; }
fi
dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' | sed 's|/$||' | grep -v '^$' >"$work/files"

echo "== installing $(basename "$deb")"
installed=yes
# Every library the package needs is on a machine that built it; the test installs nothing else,
# so that removing the package leaves the machine as it was.
others=$(apt-get install --simulate --no-install-recommends "$deb" 2>/dev/null | awk '/^Inst / && $2 != "kestrune" {print $2}')
[[ -z "$others" ]] || fail "installing the package would also install: $others"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=120 "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get could not install the package"; }
for path in /usr/bin/kestrune /usr/bin/kestrune-sync /usr/share/applications/kestrune.desktop \
    /usr/share/icons/hicolor/scalable/apps/kestrune.svg /usr/share/icons/hicolor/48x48/apps/kestrune.png \
    /usr/share/man/man1/kestrune.1.gz /usr/share/man/man1/kestrune-sync.1.gz \
    /usr/share/bash-completion/completions/kestrune-sync; do
    [[ -e $path ]] || fail "$path is not installed"
done
grep -q '^MimeType=.*x-scheme-handler/kestrune;' /usr/share/applications/kestrune.desktop ||
    fail "the desktop entry does not register the kestrune URL scheme"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate /usr/share/applications/kestrune.desktop || fail "desktop-file-validate refused the entry"
fi
if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net /usr/share/metainfo/*.metainfo.xml >"$work/appstream.log" 2>&1 ||
        { cat "$work/appstream.log"; fail "appstreamcli refused the metainfo"; }
fi

echo "== the installed kestrune-sync"
version=$(/usr/bin/kestrune-sync --version)
grep -q "$(dpkg-deb -f "$deb" Version | cut -d- -f1)" <<<"$version" || fail "unexpected --version: $version"
mkdir -p "$work/module/photos/2024" "$work/run"
printf 'first\n' >"$work/module/a.txt"
head -c 300000 /dev/urandom >"$work/module/photos/2024/big.bin"
ln -s a.txt "$work/module/link"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/rsyncd.conf" <<CONF
use chroot = no
pid file = $work/run/rsyncd.pid
log file = $work/run/rsyncd.log
[files]
    path = $work/module
    read only = yes
    uid = $(id -u)
    gid = $(id -g)
CONF
rsync --daemon --no-detach --config="$work/rsyncd.conf" --address=127.0.0.1 --port="$port" &
daemon=$!
for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
done
HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" /usr/bin/kestrune-sync --no-progress \
    download "rsync://127.0.0.1:$port/files" "$work/copy" 2>"$work/sync.log" ||
    { cat "$work/sync.log"; fail "the installed kestrune-sync could not download"; }
diff -r --no-dereference --exclude=.kestrune "$work/module" "$work/copy" || fail "the download differs from the module"

echo "== the installed kestrune on an X server"
cat >"$work/x.sh" <<'XSESSION'
HOME="$1/home" XDG_CONFIG_HOME="$1/home/.config" XDG_RUNTIME_DIR="$1/run" /usr/bin/kestrune >"$1/kestrune.log" 2>&1 &
program=$!
for _ in $(seq 100); do
    if xdotool search --name '^Kestrune [0-9]' >/dev/null 2>&1; then
        kill "$program"; wait "$program" 2>/dev/null
        exit 0
    fi
    kill -0 "$program" 2>/dev/null || break
    sleep 0.1
done
kill "$program" 2>/dev/null
cat "$1/kestrune.log"
exit 1
XSESSION
# The demo of the installed program: its window, and on SIGTERM no daemon and no temporary folder left.
cat >"$work/demo.sh" <<'XSESSION'
mkdir -p "$1/tmp"
TMPDIR="$1/tmp" HOME="$1/home" XDG_CONFIG_HOME="$1/home/.config" XDG_RUNTIME_DIR="$1/run" \
    /usr/bin/kestrune --demo >"$1/demo.log" 2>&1 &
program=$!
shown=no
for _ in $(seq 100); do
    if xdotool search --name '^Kestrune [0-9]' >/dev/null 2>&1; then shown=yes; break; fi
    kill -0 "$program" 2>/dev/null || break
    sleep 0.1
done
daemons=$(pgrep -f -- "--config=$1/tmp/" | wc -l)
kill "$program" 2>/dev/null
wait "$program"
sleep 0.2
[[ $shown == yes ]] || { cat "$1/demo.log"; echo "the demo showed no window"; exit 1; }
[[ $daemons -eq 1 ]] || { echo "the demo ran $daemons rsync daemons"; exit 1; }
! pgrep -f -- "--config=$1/tmp/" >/dev/null || { echo "the demo's daemon outlived it"; exit 1; }
[[ -z "$(ls -A "$1/tmp")" ]] || { echo "the demo left $(ls "$1/tmp")"; exit 1; }
XSESSION
chmod 700 "$work/run"
xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/x.sh" "$work" || fail "the installed kestrune showed no window"
xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/demo.sh" "$work" || fail "the installed kestrune --demo failed"

echo "== removing the package"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=120 kestrune >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get could not remove the package"; }
installed=no
! dpkg-query -W -f='${Status}' kestrune 2>/dev/null | grep -q "installed" || fail "dpkg still lists kestrune"
left=()
while read -r path; do
    [[ -e $path || -L $path ]] || continue
    # Shared folders stay for the packages that own them too.
    [[ -d $path && ! -L $path ]] && dpkg -S "$path" >/dev/null 2>&1 && continue
    left+=("$path")
done <"$work/files"
ls /var/lib/dpkg/info/kestrune.* >/dev/null 2>&1 && left+=(/var/lib/dpkg/info/kestrune.*)
[[ ${#left[@]} -eq 0 ]] || fail "left behind after removal: ${left[*]}"
echo "PASSED"
