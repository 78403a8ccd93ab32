#!/bin/sh
# Runs a test binary beside a private avahi-daemon: in a network namespace of its own (loopback and
# one multicast interface, nothing that leads out of it) with a private system bus, an empty services folder
# and its own runtime folder. The binary finds the bus in DBUS_SYSTEM_BUS_ADDRESS and learns that
# the daemon is there from KRTEST_PRIVATE_AVAHI=1; when the set-up cannot be made, it runs without
# it and KRTEST_AVAHI_SKIP says why.
set -u

for argument in "$@"; do
    case "$argument" in
    --gtest_list_tests) exec "$@" ;;
    esac
done

if [ "$(id -u)" != 0 ]; then
    KRTEST_AVAHI_SKIP="a private avahi-daemon needs root (network and mount namespaces)" exec "$@"
fi
for program in avahi-daemon avahi-publish dbus-daemon unshare ip; do
    if ! command -v "$program" >/dev/null 2>&1; then
        KRTEST_AVAHI_SKIP="$program is not installed (packages avahi-daemon, avahi-utils, dbus, iproute2)" exec "$@"
    fi
done

if [ "${KRTEST_IN_NAMESPACE:-}" != 1 ]; then
    KRTEST_IN_NAMESPACE=1 exec unshare --net --mount --propagation private "$0" "$@"
fi

work=$(mktemp -d /tmp/kestrune-avahi.XXXXXX)
bus_pid=""
daemon_pid=""
cleanup() {
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

set_up() {
    mkdir -p /run/avahi-daemon "$work/services" &&
        mount -t tmpfs tmpfs /run/avahi-daemon &&
        mount --bind "$work/services" /etc/avahi/services || return 1
    # A dummy interface where the kernel has the module; otherwise a veth pair, both ends of which
    # stay in this namespace.
    ip link set lo up || return 1
    if ! ip link add kr0 type dummy 2>/dev/null; then
        ip link add kr0 type veth peer name kr1 && ip link set kr1 up || return 1
    fi
    ip link set kr0 multicast on &&
        ip addr add 10.213.0.1/24 dev kr0 &&
        ip link set kr0 up || return 1

    cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
CONF
    cat >"$work/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=kr0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
CONF
    dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile &
    bus_pid=$!
    for _ in $(seq 50); do [ -S "$work/system_bus_socket" ] && break; sleep 0.1; done
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus_socket"
    avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$work/avahi.conf" >"$work/avahi.log" 2>&1 &
    daemon_pid=$!
    for _ in $(seq 100); do
        grep -q "Server startup complete" "$work/avahi.log" && return 0
        sleep 0.1
    done
    return 1
}

if ! set_up; then
    echo "private avahi-daemon did not start:" >&2
    [ -f "$work/avahi.log" ] && cat "$work/avahi.log" >&2
    KRTEST_AVAHI_SKIP="the private avahi-daemon did not start here (its output is above)" "$@"
    exit $?
fi
KRTEST_PRIVATE_AVAHI=1 "$@"
