#!/bin/sh
# Runs a test binary inside a private D-Bus session bus of its own.
exec dbus-run-session -- "$@"
