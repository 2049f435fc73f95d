#!/bin/sh
# Runs a command in a private D-Bus session and removes everything afterwards.
#   keyring   an unlocked gnome-keyring on the bus is the Secret Service
#   bus-only  a bus on which nothing provides the Secret Service or can be started for it
#   no-bus    a session bus address that leads nowhere
#   unset     no session bus address at all (the X display, if any, stays: no bus may be started on it)
set -u
mode=$1
shift
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillora-dbus.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
trap 'exit 143' INT TERM
mkdir -m 700 "$scratch/run" "$scratch/home" "$scratch/appdata"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/data" XDG_CONFIG_HOME="$scratch/home/config" \
  XDG_RUNTIME_DIR="$scratch/run" LOCALAPPDATA="$scratch/appdata" QUILLORA_SECRET_SERVICE_MODE="$mode"
export QUILLORA_KEYRING_PASSWORD=quillora-test
# An unlock prompt must fail at once instead of opening a window on the test display.
[ "$mode" = unset ] || unset DISPLAY

status=0
case $mode in
  keyring)
    dbus-run-session -- sh -c \
      'printf %s "$QUILLORA_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' \
      sh "$@" || status=$?
    ;;
  bus-only)
    cat > "$scratch/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$scratch/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
    dbus-run-session --config-file="$scratch/bus.conf" -- "$@" || status=$?
    ;;
  no-bus)
    DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/run/no-such-bus" "$@" || status=$?
    ;;
  unset)
    env -u DBUS_SESSION_BUS_ADDRESS "$@" || status=$?
    ;;
  *)
    echo "with_dbus.sh: unknown mode $mode" >&2
    status=2
    ;;
esac
exit $status
