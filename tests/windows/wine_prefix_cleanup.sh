#!/usr/bin/env bash
# Ends every Wine process of the tests' prefix, removes the prefix and ends the virtual display.
set -euo pipefail
state_dir="$ORVANE_WINE_STATE"
prefix="$(cat "$state_dir/prefix" 2>/dev/null || true)"
[ -z "$prefix" ] || WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
if [ -f "$state_dir/xvfb.pid" ]; then
    kill "$(cat "$state_dir/xvfb.pid")" 2>/dev/null || true
    rm -f "$state_dir/xvfb.pid" "$state_dir/display"
fi
[ -n "$prefix" ] || exit 0
case "$prefix" in
/tmp/orvane-wine.*) rm -rf "$prefix" ;;
esac
rm -f "$state_dir/prefix"
