#!/usr/bin/env bash
# scripts/audio-device against a private sound server (PulseAudio, or PipeWire with its
# compatible server): install copies the bundle and loads the device pair once, the Mic carries
# the Feed's channels 1 and 2, remove takes both away.
#   audio_device_test.sh <scripts/audio-device> <built bundle> [pulseaudio|pipewire]
set -euo pipefail
script="$1"
bundle="$2"
server="${3:-pulseaudio}"
work="$(mktemp -d)"
# The daemons and the recorder write into logs in the work folder, never into this script's
# output, and start through `helper`, which has them killed when this script ends however it
# ends (ctest's time-out kills only the script): nothing keeps running, and ctest sees the end
# of the output at once. An array, not a function: a function run in the background is a
# subshell, whose child the helper would be.
helper=(setpriv --pdeathsig KILL)
daemons=()
cleanup() {
  local i
  for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
    kill "${daemons[i]}" 2>/dev/null || true
    wait "${daemons[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

export XDG_RUNTIME_DIR="$work/run" HOME="$work/home"
# The start-up snippets go to the test's folder, never into the machine's /etc.
export HARKWELL_PULSE_CONF="$work/pulse.d" HARKWELL_PIPEWIRE_CONF="$work/pipewire.d"
mkdir -p "$XDG_RUNTIME_DIR" "$HOME"
case "$server" in
  pulseaudio)
    export PULSE_SERVER="unix:$work/native"
    "${helper[@]}" pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
      --load="module-native-protocol-unix auth-anonymous=1 socket=$work/native" >"$work/pa.log" 2>&1 &
    daemons+=($!)
    ;;
  pipewire)
    export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
    unset DISPLAY WAYLAND_DISPLAY PIPEWIRE_REMOTE XDG_CONFIG_HOME XDG_STATE_HOME XDG_DATA_HOME
    "${helper[@]}" dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork \
      --nopidfile >"$work/dbus.log" 2>&1 &
    daemons+=($!)
    for _ in $(seq 600); do [ -S "$work/bus" ] && break; sleep 0.05; done
    "${helper[@]}" pipewire >"$work/pipewire.log" 2>&1 &
    daemons+=($!)
    for _ in $(seq 600); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.05; done
    "${helper[@]}" wireplumber >"$work/wireplumber.log" 2>&1 &
    daemons+=($!)
    "${helper[@]}" pipewire-pulse >"$work/pipewire-pulse.log" 2>&1 &
    daemons+=($!)
    ;;
  *) fail "unknown server $server" ;;
esac
for _ in $(seq 300); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || fail "the private sound server did not start"

root="$work/root"
"$script" install --bundle "$bundle" --root "$root"
cmp "$bundle/Contents/Info.plist" "$root/HarkwellAudio.driver/Contents/Info.plist" \
  || fail "the bundle was not copied"
[ -x "$root/HarkwellAudio.driver/Contents/Linux/HarkwellAudio" ] || fail "no shared object"
# The second column is the driver: module-null-sink.c on PulseAudio, PipeWire on PipeWire.
pactl list short sinks | grep -qP '^\d+\tcom\.harkwell\.feed\t[^\t]+\tfloat32le 18ch 48000Hz' \
  || fail "no 18-channel Feed"
pactl list short sources | grep -qP '^\d+\tcom\.harkwell\.mic\t[^\t]+\tfloat32le 2ch 48000Hz' \
  || fail "no stereo Mic"
pactl list sources | grep -q 'Description: Harkwell Mic' || fail "the Mic is not named"
modules="$(pactl list short modules | wc -l)"
"$script" install --bundle "$bundle" --root "$root"
[ "$(pactl list short modules | wc -l)" = "$modules" ] || fail "a second install loaded again"

# Two seconds of 18 channels: 1-2 carry (0.25, -0.5), the others 0.75. The Mic must hear 1-2.
python3 -c '
import struct, sys
frame = struct.pack("<18f", 0.25, -0.5, *([0.75] * 16))
sys.stdout.buffer.write(frame * 96000)' >"$work/feed.raw"
# Frames the Mic's recording holds that are not silence (of those fully written so far).
heard_frames() {
  python3 -c '
import struct, sys
data = open(sys.argv[1], "rb").read()
print(sum(1 for i in range(0, len(data) - 7, 8) if struct.unpack_from("<2f", data, i) != (0.0, 0.0)))' \
    "$work/mic.raw"
}
"${helper[@]}" parec --device=com.harkwell.mic --rate=48000 --channels=2 --format=float32le --raw \
  --latency-msec=20 >"$work/mic.raw" 2>"$work/parec.log" &
recorder=$!
# The feed plays once the recording stream is connected, however long the server takes.
for _ in $(seq 300); do
  [ -n "$(pactl list short source-outputs 2>/dev/null)" ] && break
  sleep 0.1
done
[ -n "$(pactl list short source-outputs)" ] || fail "the Mic's recording stream did not connect"
pacat --device=com.harkwell.feed --rate=48000 --channels=18 --format=float32le --raw \
  --channel-map="$(seq -s, -f 'aux%g' 0 17)" "$work/feed.raw"
# The recording stops once the Mic's audio has reached it (or after 30 s).
for _ in $(seq 300); do
  [ "$(heard_frames)" -gt 4800 ] && break
  sleep 0.1
done
kill "$recorder"
wait "$recorder" 2>/dev/null || true
python3 -c '
import struct, sys
data = open(sys.argv[1], "rb").read()
frames = [struct.unpack_from("<2f", data, i) for i in range(0, len(data) - 7, 8)]
heard = [f for f in frames if f != (0.0, 0.0)]
assert len(heard) > 4800, "the Mic heard %d frames" % len(heard)
wrong = [f for f in heard if abs(f[0] - 0.25) > 1e-6 or abs(f[1] + 0.5) > 1e-6]
assert not wrong, "the Mic heard %r" % (wrong[:3],)' "$work/mic.raw" || fail "the Mic's audio"

"$script" remove --root "$root"
[ ! -e "$root/HarkwellAudio.driver" ] || fail "the bundle is still there"
pactl list short modules | grep -q 'com.harkwell' && fail "a device module is still loaded"
"$script" remove --root "$root" || fail "a second remove failed"

# Without a sound server the bundle is copied and the failure reported.
status=0
PULSE_SERVER="unix:$work/nothing" "$script" install --bundle "$bundle" --root "$root" \
  2>"$work/err" || status=$?
[ "$status" = 1 ] && grep -q "no sound server answers" "$work/err" || fail "no-server install"
[ -f "$root/HarkwellAudio.driver/Contents/Info.plist" ] || fail "no-server install lost the bundle"
status=0
"$script" frobnicate 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "usage errors exit 2"

# Run through pkexec (PKEXEC_UID set, as root), the script takes no folder from its caller.
if [ "$(id -u)" = 0 ]; then
  socket="${PULSE_SERVER#unix:}"
  decoy="$work/decoy"
  elevated_fails() {  # expected status, expected message, arguments...
    local want="$1" message="$2" got=0
    shift 2
    PKEXEC_UID="${uid:-0}" HARKWELL_DRIVER_ROOT="$decoy" HARKWELL_PULSE_CONF="$decoy" \
      HARKWELL_PIPEWIRE_CONF="$decoy" "$script" "$@" 2>"$work/err" || got=$?
    [ "$got" = "$want" ] && grep -qF -- "$message" "$work/err" \
      || fail "elevated $*: status $got, $(cat "$work/err")"
    [ ! -e "$decoy" ] || fail "elevated $* wrote into the caller's folder"
  }
  elevated_fails 2 "--root is not taken" install --bundle "$bundle" --root "$decoy" \
    --pulse-socket "$socket"
  elevated_fails 2 "--pulse-conf is not taken" remove --pulse-conf "$decoy" --pulse-socket "$socket"
  elevated_fails 2 "--pipewire-conf is not taken" remove --pipewire-conf "$decoy"
  elevated_fails 1 "needs the user's --pulse-socket" remove
  # The daemon's socket is root's: for another user it is not theirs, nor is a link to it.
  uid=65534 elevated_fails 1 "is not a sound-server socket of the user who asked" remove \
    --pulse-socket "$socket"
  ln -s "$socket" "$work/link"
  elevated_fails 1 "is not a sound-server socket of the user who asked" remove \
    --pulse-socket "$work/link"
  echo secret >"$work/cookie" && chown 65534 "$work/cookie"
  elevated_fails 1 "is not a sound-server cookie of the user who asked" remove \
    --pulse-socket "$socket" --pulse-cookie "$work/cookie"
  mkdir "$work/theirs" && cp -R "$bundle" "$work/theirs/b" && chown -R 65534 "$work/theirs"
  elevated_fails 1 "is not a folder of the user who asked" install --pulse-socket "$socket" \
    --bundle "$work/theirs/b"

  # A whole elevated install and removal in the system's folders, which a private mount
  # namespace lays over the machine's with overlays written into the work folder.
  mkdir -p "$work/etc/up" "$work/etc/work" "$work/local/up" "$work/local/work"
  if unshare -m --propagation private true 2>/dev/null; then
    PKEXEC_UID=0 HARKWELL_DRIVER_ROOT="$decoy" PULSE_SERVER="unix:$work/nothing" \
      unshare -m --propagation private bash -euo pipefail -c '
        work="$1" script="$2" bundle="$3" socket="$4"
        mount -t overlay overlay \
          -o "lowerdir=/etc,upperdir=$work/etc/up,workdir=$work/etc/work" /etc
        mount -t overlay overlay \
          -o "lowerdir=/usr/local,upperdir=$work/local/up,workdir=$work/local/work" /usr/local
        "$script" install --bundle "$bundle" --pulse-socket "$socket"
        [ -f /usr/local/lib/harkwell/HarkwellAudio.driver/Contents/Info.plist ]
        [ -z "$(find /usr/local/lib/harkwell/HarkwellAudio.driver -perm /022)" ]
        grep -q "module-remap-source source_name=com.harkwell.mic" \
          /etc/pulse/default.pa.d/harkwell.pa
        PULSE_SERVER="unix:$socket" pactl list short sources | grep -q "com\.harkwell\.mic"
        "$script" remove --pulse-socket "$socket"
        [ ! -e /usr/local/lib/harkwell/HarkwellAudio.driver ]
        [ ! -e /etc/pulse/default.pa.d/harkwell.pa ]
        ! PULSE_SERVER="unix:$socket" pactl list short modules | grep -q com.harkwell' \
      _ "$work" "$script" "$bundle" "$socket" 2>"$work/err" \
      || fail "elevated install and removal: $(cat "$work/err")"
    [ ! -e "$decoy" ] || fail "the elevated install wrote into HARKWELL_DRIVER_ROOT"
  else
    echo "audio-device: no mount namespace here; the elevated install in the system's folders is not run"
  fi
fi
echo "audio-device: all checks passed"
