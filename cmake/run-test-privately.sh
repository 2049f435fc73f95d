#!/bin/sh
# run-test-privately.sh COMMAND...: runs one test program the way every test expects to run, whoever
# starts it (scripts/run-tests, plain ctest, an IDE): HOME, LOCALAPPDATA, XDG_RUNTIME_DIR and TMPDIR
# in a fresh folder under $TMPDIR (or /tmp) that is removed afterwards, the XDG folders under that
# HOME, no session bus (a developer's keyring is never touched), no proxy (tests reach only
# 127.0.0.1), and the sanitizers' settings unless the caller gives its own.
# --stacks-after SECONDS (first): a test still running then writes the stacks of its threads to its
# output (with gdb, where installed), so that a hang ended by ctest's time limit leaves a trace.
set -u
stacks_after=
if [ "${1:-}" = --stacks-after ]; then
  stacks_after=$2
  shift 2
fi
# Short names: tests make local sockets below TMPDIR, whose paths may hold 107 bytes at most.
base=$(mktemp -d "${TMPDIR:-/tmp}/qtest.XXXXXX") || exit 1
trap 'rm -rf "$base"' EXIT
trap 'exit 143' INT TERM
mkdir -p "$base/home" "$base/localappdata" && mkdir -m 0700 "$base/run" || exit 1

export HOME="$base/home" LOCALAPPDATA="$base/localappdata" XDG_RUNTIME_DIR="$base/run" TMPDIR="$base"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME
export DBUS_SESSION_BUS_ADDRESS="unix:path=$base/run/no-session-bus"
export no_proxy='*' NO_PROXY='*'
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

if [ -z "$stacks_after" ] || ! command -v gdb >/dev/null 2>&1; then
  "$@"
  exit $?
fi

# The watchdog runs beside the test, which keeps the foreground (and its signals as they were).
sh -c '
  sleeper=
  trap "[ -n \"\$sleeper\" ] && kill \$sleeper 2>/dev/null; exit 0" TERM
  sleep "$2" </dev/null >/dev/null 2>&1 &
  sleeper=$!
  wait $sleeper
  echo "run-test-privately: still running after $2 s; the stacks of its threads:" >&2
  for child in $(pgrep -P "$1"); do
    [ "$child" = $$ ] && continue
    for pid in $child $(pgrep -P "$child"); do
      gdb -p "$pid" -batch -ex "thread apply all bt 40" </dev/null 2>&1 | grep -v "^\[New LWP" >&2
    done
  done' watchdog "$$" "$stacks_after" &
watchdog=$!
"$@"
status=$?
kill $watchdog 2>/dev/null
wait $watchdog 2>/dev/null
exit $status
