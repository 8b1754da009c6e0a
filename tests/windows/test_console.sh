#!/usr/bin/env bash
# The console while the station runs: orvane-cli batch in a console of the probe's own (orvane-console-probe), with
# both output streams on the console or one of them on a pipe to the probe. While the batch waits for the next
# beacon, QuickEdit is off (with the extended flags, so that the console takes the bit), escape sequences are on for
# the output and the output code page is UTF-8; Ctrl-C in the console then ends the batch as a stopped run, and once
# it has ended the console has the modes and the code page it had before. Each case starts from other modes.
source "$(dirname "$0")/wine_lib.sh"
require_prefix
cli="$ORVANE_CLI_EXE"
probe="$ORVANE_CONSOLE_PROBE_EXE"
out="$scratch/out" err="$scratch/err"

readonly quick_edit=0x40 extended_flags=0x80 escape_sequences=0x4

printf 'Harbour42\n' | wine "$cli" set-service-password >"$out" 2>"$err" && rc=0 || rc=$?
expect "set password: exit code" 0 "$rc"
printf 'Harbour42\n' >"$scratch/password"
chmod 600 "$scratch/password"

log="$(winpath "$scratch/production.sqlite")"

# mode_of STEP N: of the probe's line for STEP (set, running, after), the input mode (N 1), the output mode (2) or
# the output code page (3)
mode_of() {
    sed -n "s/^$1: input \(0x[0-9A-F]*\) output \(0x[0-9A-F]*\) code page \([0-9]*\)$/\\$2/p" "$out" | head -n 1
}

# outcomes SERIAL: the outcomes of the log's rows of that serial (log --csv in $out), in order
outcomes() {
    jq -R -r --arg serial "$1" 'select(startswith("\"station\"") | not) | [splits("\",\"")] |
        select(.[5] == $serial) | .[13]' "$out" | tr '\n' ' ' | sed 's/ $//'
}

# case: the stream on the pipe (the other is on the console; none: both are); input mode, output mode and output code page the
# console has before the batch; the input mode after it.
#  - a new Windows console: QuickEdit on, no escape sequences; everything on the console, as typed there
#  - the same, with the results on a pipe
#  - QuickEdit off and another code page; the results on the console
#  - a console that draws escape sequences already and reports QuickEdit without the extended flags: QuickEdit is
#    given back with them, so that the console takes it
cases=(
    "none 0x1F7 0x3 437 0x1F7"
    "stdout 0x1F7 0x3 437 0x1F7"
    "stderr 0x1B7 0x3 850 0x1B7"
    "stdout 0x77 0x7 437 0xF7"
)
number=0
for case in "${cases[@]}"; do
    read -r pipe input_mode output_mode code_page input_after <<<"$case"
    if [ "$pipe" = none ]; then streams="both streams on the console"; else streams="$pipe on a pipe"; fi
    name="console $input_mode/$output_mode/$code_page, $streams"
    # Two rows for one beacon: once the first is done, the batch claims the second and waits for a beacon for it
    # until Ctrl-C. Each case has rows of its own in the one log.
    number=$((number + 1))
    first="2600001${number}1" second="2600001${number}2"
    # The first beacon done: the result line (standard output) or the port's line (standard error).
    if [ "$pipe" = stderr ]; then done_text="COM5  $first  done"; else done_text="$first on COM5: done"; fi
    cat >"$scratch/plan.csv" <<PLAN
serial,model,hw_rev,own_mmsi,date,ship1,ship2,ship3,ship4,ship5,ship6,ship7,ship8
$first,4711,3,9720001${number}1,150326,244000001,,,,,,,
$second,4711,3,9720001${number}2,150326,,,,,,,,
PLAN
    start_beacon --state-out "$scratch/state.json"
    run_wine "$out" "$err" "$probe" --input-mode "$input_mode" --output-mode "$output_mode" --code-page "$code_page" \
        --pipe "$pipe" --wait-for "$done_text" -- "$(winpath "$cli")" batch --plan "$(winpath "$scratch/plan.csv")" \
        --port COM5 --db "$log" --password-file "$(winpath "$scratch/password")"
    stop_beacon
    expect "$name: the probe took every step" 0 "$rc"
    # The probe's report when it could not take a step, or always with ORVANE_SHOW_PROBE=1.
    [ "$rc" -eq 0 ] && [ -z "${ORVANE_SHOW_PROBE:-}" ] || cat "$out" "$err" >&2

    # The console really holds what it was given, as the console reports it.
    expect "$name: set as given" "$input_mode $output_mode $code_page" \
        "$(mode_of set 1) $(mode_of set 2) $(mode_of set 3)"
    expect_in "$name: the first beacon done" "$done_text" "$(grep -E '^(program|screen): ' "$out" || true)"
    expect "$name: read while the batch runs" "yes" "$(sed -n 's/^still running: //p' "$out")"

    running_input="$(mode_of running 1)" running_output="$(mode_of running 2)"
    expect "$name: QuickEdit off while it runs" 0 "$((running_input & quick_edit))"
    expect "$name: extended flags on while it runs" $((extended_flags)) "$((running_input & extended_flags))"
    expect "$name: the rest of the input mode kept" $((input_mode & ~quick_edit & ~extended_flags)) \
        "$((running_input & ~quick_edit & ~extended_flags))"
    expect "$name: escape sequences on while it runs" $((escape_sequences)) \
        "$((running_output & escape_sequences))"
    expect "$name: UTF-8 while it runs" 65001 "$(mode_of running 3)"

    expect "$name: Ctrl-C ends the batch as a stopped run" 1 "$(sed -n 's/^exit code: //p' "$out")"
    expect "$name: the modes as before" "$input_after $output_mode $code_page" \
        "$(mode_of after 1) $(mode_of after 2) $(mode_of after 3)"

    # The second row's claim is ended as Ctrl-C ends a claim whose beacon never came: none is left open.
    run_wine "$out" "$err" "$cli" log --db "$log" --csv
    expect "$name: log: exit code" 0 "$rc"
    expect "$name: log: the first row" "claimed done" "$(outcomes "$first")"
    expect "$name: log: the second row, ended" "claimed aborted" "$(outcomes "$second")"
    expect_in "$name: log: why" "not started: the run ended before a beacon was connected for it" \
        "$(grep "\"$second\"" "$out" | tail -n 1)"
done

done_testing
