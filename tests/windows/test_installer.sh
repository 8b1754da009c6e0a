#!/usr/bin/env bash
# The installer installs silently (/S) into "C:\Program Files\ORVANE ProgTool": the programs with Qt's DLLs and plugins
# beside them (whoever has the programs may put another Qt in their place), every licence text in the folder and on
# the licence page, a short README with Windows' line ends; the installed orvane-cli.exe runs from a new console
# with the folder on its PATH, as the start menu's command prompt opens it; the start menu has the desktop program,
# the command prompt, the README and the uninstaller; the uninstaller removes the programs again.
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

for file in bin/Qt6Core.dll bin/Qt6Gui.dll bin/Qt6Widgets.dll bin/Qt6Sql.dll bin/Qt6SerialPort.dll bin/libcsv.dll \
    bin/libpq.dll bin/libstdc++-6.dll bin/platforms/qwindows.dll bin/sqldrivers/qsqlite.dll \
    bin/sqldrivers/qsqlpsql.dll licenses/qt/LGPL-3.0-only.txt licenses/qt/GPL-3.0-only.txt \
    licenses/qt-serialport/LGPL-3.0-only.txt licenses/qt-zlib/LICENSE licenses/qt-pcre2/LICENCE \
    licenses/qt-libpng/LICENSE licenses/qt-harfbuzz-ng/COPYING licenses/qt-double-conversion/LICENSE \
    licenses/libsodium/LICENSE licenses/libcsv/COPYING.LESSER licenses/sqlite/copyright licenses/cli11/copyright \
    licenses/libpq/COPYRIGHT licenses/mingw-w64-runtime/gcc-copyright; do
    if [ -s "$unix_folder/$file" ]; then echo "ok: installed $file"; else fail "not installed: $file"; fi
done
# The licence page shows LICENSE.txt: every part's text is in it.
for text in "GNU LESSER GENERAL PUBLIC LICENSE" "libpng" "PCRE2" "HarfBuzz" "double-conversion" "jloup@gzip.org" \
    "libsodium" "libcsv" "SQLite" "CLI11" "PostgreSQL" "GCC RUNTIME LIBRARY EXCEPTION"; do
    if grep -q -i -F "$text" "$unix_folder/LICENSE.txt"; then echo "ok: licence text: $text"; else fail "no $text in LICENSE.txt"; fi
done
for file in README.txt LICENSE.txt; do
    expect "$file: every line ends with CR LF" 0 "$(grep -c -v $'\r$' "$unix_folder/$file" || true)"
done
if [ "$(stat -c %s "$unix_folder/README.txt")" -lt 8000 ]; then
    echo "ok: README.txt is the short user guide"
else
    fail "README.txt is $(stat -c %s "$unix_folder/README.txt") bytes"
fi
# setup.exe says what it is (Explorer's Details tab).
expect_in "setup.exe version information" "ORVANE ProgTool installer" "$(strings -e l "$ORVANE_INSTALLER")"

# A new console with the program folder on PATH, as "ORVANE command prompt" opens it.
run_wine "$out" "$err" cmd /c "set PATH=$folder\\bin;%PATH%&& orvane-cli --version"
expect "orvane-cli typed in a new console: exit code" 0 "$rc"
expect_in "orvane-cli typed in a new console: version" "orvane-cli" "$(cat "$out")"

run_wine "$out" "$err" "$folder\\bin\\orvane-cli.exe" --help
expect "installed orvane-cli --help: exit code" 0 "$rc"
expect_in "installed orvane-cli --help: usage" "Usage: orvane-cli [--port PATH | --port auto | --demo]" "$(cat "$out")"

menu="$(find "$WINEPREFIX/drive_c" -path '*Start Menu/Programs/ORVANE ProgTool' -type d | head -n 1)"
if [ -n "$menu" ]; then
    for link in "ORVANE ProgTool.lnk" "ORVANE command prompt.lnk" "README.lnk" "Uninstall.lnk"; do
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
