#!/usr/bin/env bash
# orvane-progtool.exe --demo on the fixture's virtual display: the main window "ORVANE  2.1" comes up, "Open COM"
# with the demo's port preselected opens it, and "Load" fills the own MMSI and the motherships. The screenshot after
# Load is kept in the build folder (tests/windows/wine/windows-main-window.png).
source "$(dirname "$0")/wine_lib.sh"
require_prefix
export ORVANE_DEMO_STATE
ORVANE_DEMO_STATE="$(winpath "$scratch/demo-beacon.ini")"

program_pid=""
stop_program() {
    if [ -n "$program_pid" ]; then
        kill "$program_pid" 2>/dev/null || true
        wait "$program_pid" 2>/dev/null || true
    fi
    finish
}
trap stop_program EXIT

wine "$ORVANE_PROGTOOL_EXE" --demo >"$scratch/progtool.out" 2>"$scratch/progtool.err" &
program_pid=$!

window_named() {
    for _ in $(seq 300); do
        local id
        id="$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1 || true)"
        if [ -n "$id" ]; then
            echo "$id"
            return 0
        fi
        sleep 0.1
    done
    return 1
}

main="$(window_named 'ORVANE  2.1')" || { fail "no window \"ORVANE  2.1\""; done_testing; }
expect "window title" 'WM_NAME(STRING) = "ORVANE  2.1"' "$(xprop -id "$main" WM_NAME)"
sleep 1

# The grid and the own-MMSI field, below the menu and the connection group.
snap() {
    import -window "$main" "$1"
    convert "$1" -crop 200x330+10+190 +repage "$1.grid.png"
}
snap "$scratch/before.png"

# "Open COM" has the focus; the port dialog comes up with the demo's port chosen, and Enter takes it.
xdotool windowfocus --sync "$main"
xdotool key space
dialog="$(window_named 'COM port configuration')" || fail "no port dialog"
xdotool windowfocus --sync "$dialog"
xdotool key Return
sleep 1
xdotool windowfocus --sync "$main"
xdotool key alt+l
sleep 3
snap "$scratch/after.png"
cp "$scratch/after.png" "$ORVANE_WINE_STATE/windows-main-window.png"

# The loaded identities are text where the cells were empty before.
changed="$(compare -metric AE "$scratch/before.png.grid.png" "$scratch/after.png.grid.png" null: 2>&1 || true)"
if [ "${changed%%.*}" -gt 300 ] 2>/dev/null; then
    echo "ok: Load filled the grid ($changed pixels changed)"
else
    fail "Load did not fill the grid ($changed pixels changed)"
fi
expect_in "virtual beacon port named" 'Virtual beacon on the port "demo"' "$(tr -d '\r' <"$scratch/progtool.out")"

done_testing
