#!/bin/bash
# Runs a command on a private D-Bus session bus of its own, with no services
# to activate: only what the command itself starts answers on it, so no
# notification daemon, accessibility bus or other service of this machine is
# reached or started, and nothing of the bus outlives the command.
# Usage: private_bus.sh command [args...]
set -u
bus_dir=$(mktemp -d)
trap 'rm -rf "$bus_dir"' EXIT
cat >"$bus_dir/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$bus_dir</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
# GTK would otherwise ask this bus for the accessibility bus on every start.
export NO_AT_BRIDGE=1
dbus-run-session --config-file="$bus_dir/session.conf" -- "$@"
exit $?
