#!/usr/bin/env bash
# A factory with a Windows station and a Linux station on one PostgreSQL production log: a throw-away server of its
# own (its own folder, a free TCP port on 127.0.0.1), a batch of orvane-cli.exe under Wine on COM5 and, at the same
# time, a batch of the Linux orvane-cli on another virtual beacon, both from the same plan of two beacons. Each row is
# done exactly once, by one of the two stations, and the log verifies with both stations' rows in it.
source "$(dirname "$0")/wine_lib.sh"
require_prefix
cli="$ORVANE_CLI_EXE"
linux_cli="${ORVANE_BEACON_SIM%/sim/orvane-beacon-sim}/cli/orvane-cli"
out="$scratch/out" err="$scratch/err"
postgres_bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
if [ -z "$postgres_bin" ] || [ ! -x "$linux_cli" ]; then
    echo "needs the PostgreSQL server (Debian package postgresql) and $linux_cli" >&2
    exit 1
fi

# The server runs as an unprivileged user: initdb refuses root.
as_server=()
if [ "$(id -u)" -eq 0 ]; then
    server_user=postgres
    id "$server_user" >/dev/null 2>&1 || server_user=nobody
    # setpriv runs the server in its own place: the server's process is the one started here, and gets the signal.
    as_server=(setpriv --reuid="$server_user" --regid="$(id -g "$server_user")" --init-groups)
fi
# The cluster's folder of its own, outside the test's private scratch folder, which the server's user cannot enter.
cluster="$(mktemp -d -p /tmp orvane-shared-log.XXXXXX)"
[ ${#as_server[@]} -eq 0 ] || chown "$server_user" "$cluster"
"${as_server[@]}" "$postgres_bin/initdb" -D "$cluster/data" -U factory -A trust -E UTF8 --locale=C --no-sync \
    >"$scratch/initdb.log" 2>&1 || { cat "$scratch/initdb.log" >&2; exit 1; }
server_pid=""
stop_server() {
    if [ -n "$server_pid" ]; then
        kill -INT "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    server_pid=""
}
trap 'stop_server; rm -rf "$cluster"; finish' EXIT
# A port nobody listens on; the server refuses to start on one taken meanwhile, and the next is tried.
for _ in $(seq 20); do
    port=$((20000 + RANDOM % 20000))
    ss -ltnH "sport = :$port" 2>/dev/null | grep -q . && continue
    "${as_server[@]}" "$postgres_bin/postgres" -D "$cluster/data" -k "$cluster" -c listen_addresses=127.0.0.1 \
        -c port="$port" -c fsync=off >"$scratch/server.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 200); do
        "$postgres_bin/pg_isready" -q -h 127.0.0.1 -p "$port" && break
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.05
    done
    "$postgres_bin/pg_isready" -q -h 127.0.0.1 -p "$port" && break
    stop_server
done
[ -n "$server_pid" ] || { echo "the PostgreSQL server did not start: $(cat "$scratch/server.log")" >&2; exit 1; }
"$postgres_bin/psql" -q -h 127.0.0.1 -p "$port" -U factory -d postgres -c 'CREATE DATABASE log' >/dev/null
db="postgresql://factory@127.0.0.1:$port/log"

# The tables, made once by the log's owner.
run_wine "$out" "$err" "$cli" log --db "$db" --upgrade
expect "tables made from Windows: exit code" 0 "$rc"

# Each station's service password; the Linux one in a settings file of the test's own, its key and journal in a data
# folder of the test's own.
printf 'Harbour42\n' | wine "$cli" set-service-password >"$out" 2>"$err" && rc=0 || rc=$?
expect "Windows password: exit code" 0 "$rc"
printf 'Harbour42\n' >"$scratch/password"
chmod 600 "$scratch/password"
export ORVANE_SETTINGS_FILE="$scratch/linux-settings.conf" XDG_DATA_HOME="$scratch/linux-data"
printf 'Harbour42\n' | "$linux_cli" set-service-password >"$out" 2>"$err" && rc=0 || rc=$?
expect "Linux password: exit code" 0 "$rc"

cat >"$scratch/plan.csv" <<'PLAN'
serial,model,hw_rev,own_mmsi,date,ship1,ship2,ship3,ship4,ship5,ship6,ship7,ship8
260000081,4711,3,972000081,150326,244000001,,,,,,,
260000082,4711,3,972000082,150326,244000002,,,,,,,
PLAN

# Beacon A on COM5 for Windows, beacon B on a pseudo-terminal of its own for Linux.
start_beacon --state-out "$scratch/a.json"
"$ORVANE_BEACON_SIM" --state-out "$scratch/b.json" >"$scratch/b.out" 2>"$scratch/b.err" &
b_pid=$!
b_pty=""
for _ in $(seq 100); do
    b_pty="$(head -n 1 "$scratch/b.out" | grep -o '/dev/pts/[0-9]*' || true)"
    [ -n "$b_pty" ] && break
    sleep 0.05
done
[ -n "$b_pty" ] || { echo "the second virtual beacon did not start" >&2; exit 1; }

wine "$cli" batch --plan "$(winpath "$scratch/plan.csv")" --port COM5 --db "$db" \
    --password-file "$(winpath "$scratch/password")" --once >"$scratch/windows.out" 2>"$scratch/windows.err" &
windows_batch=$!
# A station is named by its host: the Linux one runs under a host name of its own (a UTS namespace), as a second
# machine would.
uts=(unshare --uts)
[ "$(id -u)" -eq 0 ] || uts=(unshare --user --map-root-user --uts)
"${uts[@]}" sh -c 'hostname line-linux && exec "$@"' sh \
    "$linux_cli" batch --plan "$scratch/plan.csv" --port "$b_pty" --db "$db" --password-file "$scratch/password" --once \
    >"$scratch/linux.out" 2>"$scratch/linux.err" && linux_rc=0 || linux_rc=$?
wait "$windows_batch" && windows_rc=0 || windows_rc=$?
kill "$b_pid" 2>/dev/null || true
wait "$b_pid" 2>/dev/null || true
stop_beacon
sed -i 's/\r$//' "$scratch/windows.out" "$scratch/windows.err"
expect "Windows batch: exit code" 0 "$windows_rc"
expect "Linux batch: exit code" 0 "$linux_rc"
[ "$windows_rc" -eq 0 ] || cat "$scratch/windows.err" >&2
[ "$linux_rc" -eq 0 ] || cat "$scratch/linux.err" >&2

# Two beacons, two rows: each beacon holds one of them, not the same one.
a_mmsi="$(jq -r '.own_mmsi' "$scratch/a.json")"
b_mmsi="$(jq -r '.own_mmsi' "$scratch/b.json")"
expect "the two beacons got different rows" "972000081 972000082" "$(printf '%s\n' "$a_mmsi" "$b_mmsi" | sort | xargs)"

run_wine "$out" "$err" "$cli" log --db "$db" --csv
expect "log from Windows: exit code" 0 "$rc"
expect "log: two rows done" 2 "$(grep -c '"done"' "$out" || true)"
expect "log: each serial done once" "2" "$(grep '"done"' "$out" | grep -o '"26000008[12]"' | sort -u | wc -l | xargs)"
stations="$(grep '"done"' "$out" | cut -d , -f 1 | tr -d '"' | sort -u)"
expect "log: the rows of two stations" 2 "$(echo "$stations" | wc -l | xargs)"
expect_in "log: one of them the Linux station" "line-linux" "$stations"

"${uts[@]}" sh -c 'hostname line-linux && exec "$@"' sh "$linux_cli" log --db "$db" --verify >"$out" 2>"$err" \
    && rc=0 || rc=$?
expect "log --verify from Linux: exit code" 0 "$rc"
run_wine "$out" "$err" "$cli" log --db "$db" --verify
expect "log --verify from Windows: exit code" 0 "$rc"

stop_server
done_testing
