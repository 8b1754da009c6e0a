#!/usr/bin/env bash
# Does Wine tell a program that its console window is being closed (CTRL_CLOSE_EVENT)? Run by hand, after
# scripts/windows --no-tests:
#   tests/windows/probe_console_close.sh [build-windows/tests/windows/orvane-close-probe.exe]
# In a Wine prefix and on a virtual display of its own (Xvfb with openbox, so that the window has a window manager's
# close), the probe opens its console window; Ctrl-C is pressed in it first (the handler must see that: event 0), then
# the window is closed as a user closes it (Alt+F4, which the window manager sends as a close request). The probe's
# notes say what its control handler got. Exit code 0 when the close came to the handler as CTRL_CLOSE_EVENT, 3 when
# it did not, 2 when the probe could not be run.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
probe="${1:-$root/build-windows/tests/windows/orvane-close-probe.exe}"
[ -f "$probe" ] || { echo "no probe at $probe: build it with scripts/windows --no-tests" >&2; exit 2; }

work="$(mktemp -d)"
xvfb_pid="" wm_pid="" probe_pid=""
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
finish() {
    [ -z "$probe_pid" ] || kill "$probe_pid" 2>/dev/null || true
    wineserver -k 2>/dev/null || true
    [ -z "$wm_pid" ] || kill "$wm_pid" 2>/dev/null || true
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT

# wait_for_note TEXT: until the probe has noted TEXT, at most ten seconds
wait_for_note() {
    for _ in $(seq 200); do
        grep -qx "$1" "$work/notes" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.05
done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 2; }
export DISPLAY=":$(cat "$work/display")"
openbox >"$work/openbox.log" 2>&1 &
wm_pid=$!
wineboot -i >"$work/wineboot.log" 2>&1

wine "$probe" "Z:${work//\//\\}\\notes" >"$work/probe.log" 2>&1 &
probe_pid=$!
wait_for_note ready || { echo "the probe did not start" >&2; exit 2; }
window="$(xdotool search --sync --name '^orvane close probe$' | head -n 1)"
xdotool windowactivate --sync "$window"

xdotool key ctrl+c
if wait_for_note "event 0"; then
    echo "Ctrl-C in the console window: the handler got it (CTRL_C_EVENT)"
else
    echo "Ctrl-C in the console window: the handler got nothing; the probe cannot tell more" >&2
    exit 2
fi

xdotool key alt+F4
start=$SECONDS
set +e
wait "$probe_pid"
rc=$?
set -e
probe_pid=""
echo "window closed: the probe ended with exit code $rc after $((SECONDS - start)) s; its notes:"
sed 's/^/  /' "$work/notes"
if grep -qx "event 2" "$work/notes"; then
    echo "CTRL_CLOSE_EVENT is delivered"
    exit 0
fi
echo "CTRL_CLOSE_EVENT is NOT delivered: the program was ended without its handler being called"
exit 3
