# Shared by the Windows tests under Wine (sourced). CTest hands in:
#   ORVANE_WINE_STATE  a folder of the build where the fixture leaves the prefix's path and its logs
#   ORVANE_CLI_EXE, ORVANE_PROGTOOL_EXE, ORVANE_INSTALLER   the Windows programs and the installer
#   ORVANE_BEACON_SIM  the Linux virtual beacon (orvane-beacon-sim)
#   ORVANE_WINDOWS_DLL_DIRS  the folders (separated by ":") of the DLLs the programs of the build need
# Every test runs in the one Wine prefix the fixture made for this run (wine_prefix_setup.sh), one test at a time.

set -euo pipefail

export WINEDEBUG=-all
# No window of Wine's own asks for Mono or Gecko while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX="$(cat "$ORVANE_WINE_STATE/prefix" 2>/dev/null || true)"
export WINEPREFIX
# The fixture's virtual display.
DISPLAY=":$(cat "$ORVANE_WINE_STATE/display" 2>/dev/null || true)"
export DISPLAY

# The programs of the build find Qt's DLLs (and with them Qt's plugins) and MinGW's on Wine's search path.
WINEPATH=""
IFS=: read -r -a dll_dirs <<<"${ORVANE_WINDOWS_DLL_DIRS:-}"
for dir in "${dll_dirs[@]}"; do
    WINEPATH="${WINEPATH:+$WINEPATH;}Z:${dir//\//\\}"
done
export WINEPATH

failures=0
scratch="$(mktemp -d)"
beacon_pid=""
beacon_pty=""

finish() {
    stop_beacon
    rm -rf "$scratch"
}
trap finish EXIT

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect WHAT EXPECTED ACTUAL
expect() {
    if [ "$2" != "$3" ]; then
        fail "$1: expected '$2', got '$3'"
    else
        echo "ok: $1"
    fi
}

# expect_in WHAT NEEDLE HAYSTACK
expect_in() {
    if [[ "$3" != *"$2"* ]]; then
        fail "$1: '$2' not in: $3"
    else
        echo "ok: $1"
    fi
}

done_testing() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    echo "all checks passed"
}

require_prefix() {
    if [ -z "$WINEPREFIX" ] || [ ! -d "$WINEPREFIX/drive_c" ]; then
        echo "no Wine prefix: the fixture wine_prefix_setup did not run" >&2
        exit 1
    fi
}

# A Linux path as the Windows programs see it (Wine's drive Z: is the root).
winpath() {
    echo "Z:${1//\//\\}"
}

# run_wine OUT ERR PROGRAM ARGS...: runs a Windows program to its end (at most two minutes); its exit code in $rc.
run_wine() {
    local out="$1" err="$2"
    shift 2
    set +e
    timeout 120 wine "$@" >"$out" 2>"$err"
    rc=$?
    set -e
    # Wine ends console output with CR LF.
    sed -i 's/\r$//' "$out" "$err"
}

# start_beacon ARGS...: the Linux virtual beacon on a pseudo-terminal, linked to the prefix's COM5.
start_beacon() {
    local log="$scratch/beacon.out"
    "$ORVANE_BEACON_SIM" "$@" >"$log" 2>"$scratch/beacon.err" &
    beacon_pid=$!
    for _ in $(seq 100); do
        beacon_pty="$(head -n 1 "$log" | grep -o '/dev/pts/[0-9]*' || true)"
        [ -n "$beacon_pty" ] && break
        sleep 0.05
    done
    if [ -z "$beacon_pty" ]; then
        echo "the virtual beacon did not start: $(cat "$scratch/beacon.err")" >&2
        exit 1
    fi
    ln -sfn "$beacon_pty" "$WINEPREFIX/dosdevices/com5"
}

stop_beacon() {
    if [ -n "$beacon_pid" ]; then
        kill "$beacon_pid" 2>/dev/null || true
        wait "$beacon_pid" 2>/dev/null || true
    fi
    beacon_pid=""
    [ -z "$WINEPREFIX" ] || rm -f "$WINEPREFIX/dosdevices/com5"
}

# state KEY: a value of the beacon's state file (jq's path, e.g. .ships[1]), when it runs with --state-out.
state() {
    jq -r "$1" "$scratch/state.json"
}
