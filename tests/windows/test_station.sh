#!/usr/bin/env bash
# The production station on Windows: a batch on COM5 with an SQLite log prepares the beacon (production record,
# identities), makes the station's key and signs the row; the log lists the row as done and verifies it.
source "$(dirname "$0")/wine_lib.sh"
require_prefix
cli="$ORVANE_CLI_EXE"
out="$scratch/out" err="$scratch/err"

# The station needs the service password; Wine runs programs as an administrator, who sets it without the old one.
printf 'Harbour42\n' | wine "$cli" set-service-password >"$out" 2>"$err" && rc=0 || rc=$?
expect "set password: exit code" 0 "$rc"
printf 'Harbour42\n' >"$scratch/password"
chmod 600 "$scratch/password"

cat >"$scratch/plan.csv" <<'PLAN'
serial,model,hw_rev,own_mmsi,date,ship1,ship2,ship3,ship4,ship5,ship6,ship7,ship8
260000077,4711,3,972000077,150326,244000001,,,,,,,
PLAN
log="$(winpath "$scratch/production.sqlite")"

start_beacon --state-out "$scratch/state.json"
run_wine "$out" "$err" "$cli" --json batch --plan "$(winpath "$scratch/plan.csv")" --port COM5 --db "$log" \
    --password-file "$(winpath "$scratch/password")" --once
expect "batch: exit code" 0 "$rc"
expect "batch: own MMSI on the beacon" "972000077" "$(state '.own_mmsi')"
expect "batch: mothership on the beacon" "244000001" "$(state '.ships[0]')"
expect "batch: production record on the beacon" "true" "$(state '.record.crc_ok')"
expect_in "batch: the station's key" "public key" "$(cat "$err")"
stop_beacon

# A port name that is no COM port is refused before anything is sent.
run_wine "$out" "$err" "$cli" batch --plan "$(winpath "$scratch/plan.csv")" --port 'Z:\tmp' --db "$log" \
    --password-file "$(winpath "$scratch/password")" --once
expect "batch on a folder: exit code" 2 "$rc"
expect_in "batch on a folder: said" "is not a serial port" "$(cat "$err")"

run_wine "$out" "$err" "$cli" log --db "$log" --csv
expect "log: exit code" 0 "$rc"
expect_in "log: the row is done" '"260000077"' "$(grep '"done"' "$out" || true)"

run_wine "$out" "$err" "$cli" log --db "$log" --verify
expect "log --verify: exit code" 0 "$rc"

# The unit's trace names the port as Windows does.
run_wine "$out" "$err" "$cli" log --db "$log" --serial 260000077
expect "log --serial: exit code" 0 "$rc"
expect_in "log --serial: the attempt" "Attempt 1: done" "$(cat "$out")"
expect_in "log --serial: its port" ", port COM5, operator " "$(cat "$out")"

# A log's path is said as Windows writes it, each backslash once.
run_wine "$out" "$err" "$cli" log --db 'C:\no such folder\production.sqlite'
expect "log of a missing file: exit code" 3 "$rc"
expect_in "log of a missing file: said" 'there is no production log at C:\no such folder\production.sqlite' \
    "$(cat "$err")"

key="$(find "$WINEPREFIX/drive_c/users" -path '*ORVANE/orvane-cli/station/*.key' | head -n 1)"
if [ -n "$key" ]; then echo "ok: the station's key is in the user's profile"; else fail "no station key found"; fi

done_testing
