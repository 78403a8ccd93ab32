#!/bin/sh
# Runs a command inside a private D-Bus session bus with an unlocked gnome-keyring whose files
# live in a temporary home, so tests reach a real Secret Service and never the user's keyring.
# The keyring daemon is this script's child and ends with the command, holding none of its
# output streams.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
unset XDG_RUNTIME_DIR GNOME_KEYRING_CONTROL
dbus-run-session -- sh -c '
    printf test | gnome-keyring-daemon --foreground --unlock --components=secrets >"$HOME/keyring.log" 2>&1 &
    keyring=$!
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
            string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 200 ] || ! kill -0 "$keyring" 2>/dev/null; then
            echo "private_keyring: gnome-keyring-daemon did not start:" >&2
            cat "$HOME/keyring.log" >&2
            kill "$keyring" 2>/dev/null
            exit 1
        fi
        sleep 0.05
    done
    status=0
    "$@" || status=$?
    kill "$keyring"
    wait "$keyring" 2>/dev/null || true
    exit "$status"' private_keyring "$@"
