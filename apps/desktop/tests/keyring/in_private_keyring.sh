#!/bin/sh
# Runs a program beside a private desktop keyring: a session bus of its own that starts nothing
# by itself (no service activation), a Secret Service daemon unlocked on it, and a home, data,
# configuration and runtime folder that go away afterwards. The user's own keyring is never seen.
#
# The bus and the daemon are children of this script that write only into logs in the folder,
# and setpriv kills them (and the program) when this script ends, however it ends: a crashed
# program leaves nothing running, and ctest sees the end of the output as soon as it is gone.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/zc-keyring-XXXXXX") || exit 1
helpers=
cleanup() {
  for pid in $helpers; do kill -KILL "$pid" 2>/dev/null; done
  for pid in $helpers; do wait "$pid" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' INT TERM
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
export HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
  XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/run"

# The bus writes its address into a FIFO: reading it waits for the bus, and ends at once (empty)
# should the bus fail to start.
mkfifo "$dir/address"
setpriv --pdeathsig KILL dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile \
  --print-address=3 3>"$dir/address" >"$dir/bus.log" 2>&1 &
helpers=$!
address=
read -r address < "$dir/address"
if [ -z "$address" ]; then
  echo "the private session bus did not start:" >&2
  cat "$dir/bus.log" >&2
  exit 1
fi
export DBUS_SESSION_BUS_ADDRESS="$address"

# In the foreground (no fork of its own), so that it stays this script's child.
printf "zc-test" | setpriv --pdeathsig KILL gnome-keyring-daemon --foreground --unlock \
  --components=secrets >"$dir/keyring.log" 2>&1 &
helpers="$helpers $!"
if ! gdbus wait --session --timeout 20 org.freedesktop.secrets; then
  echo "the keyring did not take its name on the bus:" >&2
  cat "$dir/keyring.log" >&2
  exit 1
fi

setpriv --pdeathsig KILL "$@"
status=$?
cleanup
trap - EXIT
# A program killed by a signal is reported as killed by it, as it would be without this script.
if [ "$status" -gt 128 ] && [ "$status" -lt 160 ]; then
  trap - INT TERM
  ulimit -c 0
  kill -"$((status - 128))" $$
fi
exit "$status"
