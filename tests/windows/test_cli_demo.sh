#!/usr/bin/env bash
# orvane-cli.exe --demo: the virtual beacon inside the program, without a pseudo-terminal. What one run saves, the
# next run loads: the demo beacon keeps its state file.
source "$(dirname "$0")/wine_lib.sh"
require_prefix
cli="$ORVANE_CLI_EXE"
out="$scratch/out" err="$scratch/err"
export ORVANE_DEMO_STATE
ORVANE_DEMO_STATE="$(winpath "$scratch/demo-beacon.ini")"
export WINEDEBUG

run_wine "$out" "$err" "$cli" --demo load
expect "demo load: exit code" 0 "$rc"
expect_in "demo load: own MMSI" "Own MMSI:  211234560" "$(cat "$out")"
expect_in "demo load: ship 1" "ShipID #1: 244123456" "$(cat "$out")"

run_wine "$out" "$err" "$cli" --demo save --ship 4=211000004
expect "demo save: exit code" 0 "$rc"
expect_in "demo save: state file written" "ship3=211000004" "$(cat "$scratch/demo-beacon.ini" 2>/dev/null)"

run_wine "$out" "$err" "$cli" --demo --json load
expect "demo load after save: exit code" 0 "$rc"
expect "demo load after save: what was saved" \
    '{"firmware":"2.1.7","own_mmsi":"211234560","ships":["244123456","211987654","","211000004","","","",""]}' \
    "$(jq -c '{firmware, own_mmsi, ships}' "$out")"

# A whole update through the bootloader of the demo beacon.
"$ORVANE_BEACON_SIM" --make-zeo "$scratch/demo.zeo" >/dev/null
run_wine "$out" "$err" "$cli" --demo update --file "$(winpath "$scratch/demo.zeo")"
expect "demo update: exit code" 0 "$rc"
expect_in "demo update: confirmed" "confirmed" "$(cat "$err")"

done_testing
