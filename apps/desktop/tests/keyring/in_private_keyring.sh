#!/bin/sh
# Runs a program beside a private desktop keyring: a session bus of its own that starts nothing
# by itself (no service activation), a Secret Service daemon unlocked on it, and a home, data,
# configuration and runtime folder that go away afterwards. The user's own keyring is never seen.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/zc-keyring-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT INT TERM
mkdir -p "$dir/home" "$dir/data" "$dir/config" "$dir/cache" "$dir/run"
chmod 700 "$dir/run"
cat > "$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
# The bus daemon's complaints (it may not raise its file limit) stay out of the test's output.
exec 3>&2
HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/run" \
  dbus-run-session --config-file="$dir/bus.conf" -- sh -c '
    exec 2>&3 3>&-
    printf "zc-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
    # The daemon forks before it takes its name on the bus.
    gdbus wait --session --timeout 20 org.freedesktop.secrets || exit 1
    exec "$@"' keyring "$@" 2>/dev/null
