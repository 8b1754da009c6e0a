#!/usr/bin/env bash
# The installer installs silently (/S) into "C:\Program Files\ORVANE ProgTool"; the installed orvane-cli.exe runs,
# the start menu has the desktop program, the README and the uninstaller; the uninstaller removes the programs again.
source "$(dirname "$0")/wine_lib.sh"
require_prefix
out="$scratch/out" err="$scratch/err"
if [ ! -f "$ORVANE_INSTALLER" ]; then
    echo "no installer at $ORVANE_INSTALLER (scripts/windows makes it)" >&2
    exit 1
fi
folder="C:\\Program Files\\ORVANE ProgTool"
unix_folder="$WINEPREFIX/drive_c/Program Files/ORVANE ProgTool"

run_wine "$out" "$err" "$ORVANE_INSTALLER" /S
expect "install: exit code" 0 "$rc"
for file in bin/orvane-progtool.exe bin/orvane-cli.exe README.txt LICENSE.txt Uninstall.exe; do
    if [ -f "$unix_folder/$file" ]; then echo "ok: installed $file"; else fail "not installed: $file"; fi
done

run_wine "$out" "$err" "$folder\\bin\\orvane-cli.exe" --help
expect "installed orvane-cli --help: exit code" 0 "$rc"
expect_in "installed orvane-cli --help: usage" "Usage: orvane-cli [--port PATH | --port auto | --demo]" "$(cat "$out")"

menu="$(find "$WINEPREFIX/drive_c" -path '*Start Menu/Programs/ORVANE ProgTool' -type d | head -n 1)"
if [ -n "$menu" ]; then
    for link in "ORVANE ProgTool.lnk" "README.lnk" "Uninstall.lnk"; do
        if [ -f "$menu/$link" ]; then echo "ok: start menu $link"; else fail "no start menu entry $link"; fi
    done
else
    fail "no start menu folder ORVANE ProgTool"
fi

# The uninstaller runs from a copy of itself in the temporary folder and returns at once; its work follows.
run_wine "$out" "$err" "$unix_folder/Uninstall.exe" /S
expect "uninstall: exit code" 0 "$rc"
for _ in $(seq 300); do
    { [ -e "$unix_folder/bin/orvane-cli.exe" ] || [ -e "$unix_folder/README.txt" ]; } || break
    sleep 0.1
done
for file in bin/orvane-progtool.exe bin/orvane-cli.exe README.txt; do
    if [ -e "$unix_folder/$file" ]; then fail "left behind: $file"; else echo "ok: removed $file"; fi
done

done_testing
