#!/usr/bin/env bash
# Fixture of the Windows tests: one Wine prefix of their own in a temporary folder, made once for the run (wineboot
# takes a while), with a wine server that stays up until wine_prefix_cleanup.sh ends it, and a virtual display of its
# own (Xvfb) that every Wine process of the run uses: Wine's desktop process, started once with the prefix, draws on
# the display it found then. COM1 is switched off, so that nothing of the tests reaches a serial port of this machine.
set -euo pipefail
state_dir="$ORVANE_WINE_STATE"
mkdir -p "$state_dir"
if [ -f "$state_dir/prefix" ] && [ -d "$(cat "$state_dir/prefix")" ]; then
    # A prefix a run before did not clean up.
    WINEPREFIX="$(cat "$state_dir/prefix")" wineserver -k 2>/dev/null || true
    rm -rf "$(cat "$state_dir/prefix")"
fi
if [ -f "$state_dir/xvfb.pid" ]; then
    kill "$(cat "$state_dir/xvfb.pid")" 2>/dev/null || true
    rm -f "$state_dir/xvfb.pid"
fi
prefix="$(mktemp -d /tmp/orvane-wine.XXXXXX)"
echo "$prefix" >"$state_dir/prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# Xvfb writes the number of the display it found free.
rm -f "$state_dir/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$state_dir/display" >"$state_dir/xvfb.log" 2>&1 &
echo $! >"$state_dir/xvfb.pid"
for _ in $(seq 100); do
    [ -s "$state_dir/display" ] && break
    sleep 0.05
done
[ -s "$state_dir/display" ] || { echo "Xvfb did not start: $(cat "$state_dir/xvfb.log")" >&2; exit 1; }
export DISPLAY=":$(cat "$state_dir/display")"
# The server's own messages (it writes its objects when a pseudo-terminal it holds hangs up) go to a log, not into
# the programs' output.
wineserver -p 2>>"$state_dir/wineserver.log" &
start=$SECONDS
wineboot -i >"$state_dir/wineboot.log" 2>&1
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d '' /f >/dev/null 2>&1 || true
rm -f "$prefix/dosdevices/com1"
echo "Wine prefix $prefix made in $((SECONDS - start)) s"
