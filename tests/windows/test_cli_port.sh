#!/usr/bin/env bash
# orvane-cli.exe on COM5, which is the Linux virtual beacon's pseudo-terminal linked into the prefix: the ports list,
# Load, Save with read-back, a firmware update of a whole image, the service password in the registry, the device
# information and the production record, and a beacon that vanishes during an update.
source "$(dirname "$0")/wine_lib.sh"
require_prefix
cli="$ORVANE_CLI_EXE"
out="$scratch/out" err="$scratch/err"

start_beacon --state-out "$scratch/state.json" --record-out "$scratch/record.bin"

run_wine "$out" "$err" "$cli" ports
expect "ports: exit code" 0 "$rc"
expect_in "ports: COM5 listed" "COM5" "$(cat "$out")"

run_wine "$out" "$err" "$cli" --port COM5 load
expect "load: exit code" 0 "$rc"
expect_in "load: own MMSI" "Own MMSI:  211234560" "$(cat "$out")"
expect_in "load: firmware" "Firmware:  2.1.7" "$(cat "$out")"
expect_in "load: ship 2" "ShipID #2: 211987654" "$(cat "$out")"

# "com5" and "\\.\COM5" are the same port.
run_wine "$out" "$err" "$cli" --port '\\.\com5' --json load
expect "load through the device path: exit code" 0 "$rc"
expect "load through the device path: JSON" \
    '{"firmware":"2.1.7","own_mmsi":"211234560","ships":["244123456","211987654","","","","","",""]}' \
    "$(jq -c '{firmware, own_mmsi, ships}' "$out")"

run_wine "$out" "$err" "$cli" --port auto load
expect "auto: exit code" 0 "$rc"
expect_in "auto: the port that answered" "COM5" "$(cat "$err")"

run_wine "$out" "$err" "$cli" --port COM5 save --ship 3=211000003 --ship 1=
expect "save: exit code" 0 "$rc"
expect_in "save: read back" "written and read back" "$(cat "$err")"
expect "save: ship 1 emptied on the beacon" "000000000" "$(state '.ships[0]')"
expect "save: ship 3 on the beacon" "211000003" "$(state '.ships[2]')"

# A port that is not there fails with the system's words and exit code 3.
run_wine "$out" "$err" "$cli" --port COM9 load
expect "missing port: exit code" 3 "$rc"
expect_in "missing port: advice" "There is no device COM9" "$(cat "$err")"
# A file is no serial port, with the system's words for what it refused and the tool's advice.
run_wine "$out" "$err" "$cli" --port 'C:\windows\win.ini' load
expect "a file as port: exit code" 3 "$rc"
expect_in "a file as port: advice" 'is no serial port' "$(cat "$err")"

# Only a regular file is an update file: a folder and a device are refused before anything is sent.
run_wine "$out" "$err" "$cli" --port COM5 update --file "$(winpath "$scratch")"
expect "update from a folder: exit code" 2 "$rc"
expect_in "update from a folder: said" "not a regular file" "$(cat "$err")"
run_wine "$out" "$err" "$cli" --port COM5 update --file NUL
expect "update from NUL: exit code" 2 "$rc"
expect_in "update from NUL: said" "not a regular file" "$(cat "$err")"

# A whole image: the beacon holds exactly the file's payload afterwards and runs its version.
"$ORVANE_BEACON_SIM" --make-zeo "$scratch/update.zeo" --payload-size 6000 --version 2.3.0 >/dev/null
run_wine "$out" "$err" "$cli" --port COM5 update --file "$(winpath "$scratch/update.zeo")"
expect "update: exit code" 0 "$rc"
expect "update: the beacon holds the whole image" "true" "$(state '.image.complete')"
expect "update: the image is the file's payload" "$(tail -c 6000 "$scratch/update.zeo" | sha256sum | cut -d ' ' -f 1)" \
    "$(state '.image.sha256')"
run_wine "$out" "$err" "$cli" --port COM5 load
expect_in "update: the new firmware runs" "Firmware:  2.3.0" "$(cat "$out")"

# The service password: set with the tool into the prefix's registry (Wine runs programs as an administrator, so
# the machine-wide key), then the service jobs with --password-file.
printf 'Orvane7x\n' | wine "$cli" set-service-password >"$out" 2>"$err" && rc=0 || rc=$?
expect "set password: exit code" 0 "$rc"
expect_in "set password: where" 'HKEY_LOCAL_MACHINE\Software\ORVANE\ProgTool' "$(cat "$out")"
hash="$(wine reg query 'HKLM\Software\ORVANE\ProgTool\service' /v passwordHash 2>/dev/null | tr -d '\r')"
expect_in "set password: an Argon2id hash in the registry" '$argon2id$' "$hash"
printf 'Orvane7x\n' >"$scratch/password"
printf 'wrong\n' >"$scratch/wrong"
chmod 600 "$scratch/password" "$scratch/wrong"

# A password file that others may read (C:\Users\Public, or a file every user may read) is refused, as on Linux.
public="$WINEPREFIX/drive_c/users/Public/password.txt"
printf 'Orvane7x\n' >"$public"
chmod 644 "$public"
run_wine "$out" "$err" "$cli" --port COM5 read-config --password-file 'C:\users\Public\password.txt'
expect "password file open to others: exit code" 2 "$rc"
expect_in "password file open to others: said" "can be read or changed by other users (open to Everyone)" \
    "$(cat "$err")"
expect_in "password file open to others: what to do" 'icacls "C:\users\Public\password.txt" /inheritance:r' \
    "$(cat "$err")"
rm -f "$public"

run_wine "$out" "$err" "$cli" --port COM5 --json read-config --password-file "$(winpath "$scratch/password")"
expect "read-config: exit code" 0 "$rc"
device='{"bl_ver":"BL:1.04","date":"DATE:150326","hw_rev":"HW:03","part_no":"PN:4711","serial":"SNR:260001234",'
expect "read-config: device information" "$device\"sw_ver\":\"SW:2.3.0\"}" \
    "$(jq -c '{bl_ver, date, hw_rev, part_no, serial, sw_ver}' "$out")"
expect "read-config: the values" '{"date":"2026-03-15","hw_rev":3,"serial":"260001234"}' \
    "$(jq -c '.values | {date, hw_rev, serial}' "$out")"

run_wine "$out" "$err" "$cli" --port COM5 read-config --password-file "$(winpath "$scratch/wrong")"
expect "wrong password: exit code" 2 "$rc"
expect_in "wrong password: said" "Wrong service password" "$(cat "$err")"

run_wine "$out" "$err" "$cli" --port COM5 --password-file "$(winpath "$scratch/password")" write-config \
    --hw-rev 7 --serial 260009999 --model 4712 --date 010727
expect "write-config: exit code" 0 "$rc"
expect "write-config: the record reached the beacon" "true" "$(state '.record.crc_ok')"
expect "write-config: the record as printed" "$(sed -n 2p "$out")" "$(state '.record.hex')"
run_wine "$out" "$err" "$cli" --port COM5 --json read-config --password-file "$(winpath "$scratch/password")"
expect_in "write-config: read back" '"serial":"SNR:260009999"' "$(cat "$out")"

# The desktop program sets it too; an administrator replaces it without the current one.
printf 'Seaworthy9\n' | wine "$ORVANE_PROGTOOL_EXE" --set-service-password >"$out" 2>"$err" && rc=0 || rc=$?
expect "set password with the desktop program: exit code" 0 "$rc"
run_wine "$out" "$err" "$cli" --port COM5 read-config --password-file "$(winpath "$scratch/password")"
expect "the old password no longer: exit code" 2 "$rc"
printf 'Seaworthy9\n' >"$scratch/password"
chmod 600 "$scratch/password"
run_wine "$out" "$err" "$cli" --port COM5 read-config --password-file "$(winpath "$scratch/password")"
expect "the new password: exit code" 0 "$rc"

# Save of the own MMSI is a service job too.
run_wine "$out" "$err" "$cli" --port COM5 save --own 211234567 --password-file "$(winpath "$scratch/password")"
expect "save own MMSI: exit code" 0 "$rc"
expect "save own MMSI: on the beacon" "211234567" "$(state '.own_mmsi')"
stop_beacon

# A transfer holds its update file: a second program cannot take the same file meanwhile. The line rate is emulated,
# so that the first transfer lasts a few seconds.
start_beacon --baud 19200
wine "$cli" --port COM5 update --file "$(winpath "$scratch/update.zeo")" >"$scratch/first.out" 2>"$scratch/first.err" &
first=$!
for _ in $(seq 100); do
    grep -q 'progress' "$scratch/first.err" 2>/dev/null && break
    sleep 0.1
done
run_wine "$out" "$err" "$cli" --demo update --file "$(winpath "$scratch/update.zeo")"
expect "a file held by a transfer: exit code" 2 "$rc"
expect_in "a file held by a transfer: said" "held open by a transfer" "$(cat "$err")"
wait "$first" && rc=0 || rc=$?
expect "the transfer that held it: exit code" 0 "$rc"
stop_beacon

# A device that sends without pause: reading is bounded, so the time limit still ends the job.
start_beacon --flood-fast
started=$SECONDS
run_wine "$out" "$err" "$cli" --port COM5 --timeout 2 read-config --password-file "$(winpath "$scratch/password")"
expect "flood: exit code" 1 "$rc"
expect_in "flood: the time limit ended the job" "did not answer within 2 s" "$(cat "$err")"
if [ $((SECONDS - started)) -le 30 ]; then
    echo "ok: flood: ended after $((SECONDS - started)) s"
else
    fail "flood: took $((SECONDS - started)) s"
fi
stop_beacon

# The beacon vanishes in the middle of an update: the loss is reported once, in the user's words, and the job fails
# long before its time limit (the port asks every half second whether its device is still there).
start_beacon --close-at 2
started=$SECONDS
run_wine "$out" "$err" "$cli" --port COM5 --timeout 30 update --file "$(winpath "$scratch/update.zeo")"
expect "lost beacon: exit code" 1 "$rc"
expect_in "lost beacon: said" "the port was lost: the serial adapter is gone" "$(cat "$err")"
expect "lost beacon: said once" 1 "$(grep -c 'was lost' "$err")"
if [ $((SECONDS - started)) -le 20 ]; then
    echo "ok: lost beacon: seen after $((SECONDS - started)) s"
else
    fail "lost beacon: seen only after $((SECONDS - started)) s"
fi
stop_beacon

# Names that are no COM port never reach the system's open call: one answer, that it is no serial port.
for name in NUL '\\localhost\share\x' 'C:\windows\win.ini'; do
    run_wine "$out" "$err" "$cli" --port "$name" load
    expect "--port $name: exit code" 3 "$rc"
    expect_in "--port $name: refused as no COM port" "not the name of a COM port" "$(cat "$err")"
    expect_in "--port $name: advice" "is no serial port" "$(cat "$err")"
    if grep -q "another program" "$err"; then fail "--port $name: two answers: $(cat "$err")"; fi
done
# Output is UTF-8 (the programs' manifest makes it their code page): a name beyond ASCII comes back as it was typed.
run_wine "$out" "$err" "$cli" --port 'Zürich€' load
expect_in "a name beyond ASCII, in UTF-8" "Zürich€ is no serial port" "$(cat "$err")"

done_testing
