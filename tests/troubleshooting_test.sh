#!/usr/bin/env bash
# TROUBLESHOOTING.md kept complete: every fatal message of the program (each `fatal("...`
# of src/) and every line of the Windows supervisor (its literals in src/supervisor_*.cpp) must
# have its row, so that a message added to the code and not explained fails here.
#   tests/troubleshooting_test.sh SOURCE_DIR [TROUBLESHOOTING_FILE]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 SOURCE_DIR [FILE]" >&2; exit 2; }
src=$1
doc=${2:-$src/TROUBLESHOOTING.md}

# The rows of the tables, their first cell, with the Markdown backticks and escapes taken off.
rows=$(grep -E '^\| `' "$doc" | cut -d'|' -f2 | sed 's/`//g; s/\\|/|/g')

# The fatal messages' fixed beginnings: a row must start with each.
mapfile -t fatals < <(grep -hoE 'fatal\((std::string\()?"[^"]*' "$src"/src/*.cpp |
  sed 's/^[^"]*"//; s/[: ]*$//' | sort -u)
# The supervisor's texts: those that start its lines, those that end a line after a status, and
# the reasons it gives itself (fail(&log, "...")); each must stand in some row.
mapfile -t supervisor < <(cat "$src"/src/supervisor_win.cpp "$src"/src/supervisor_rules.cpp |
  grep -oE '"(multistream-supervisor[^"]*|; [^"]*)"|fail\(&log, "[^"]*"|"cannot [^"]*"' |
  sed 's/^fail(&log, //; s/^"//; s/"$//; s/\\n$//; s/[: ]*$//' | sort -u)

[ ${#fatals[@]} -ge 5 ] || { echo "FAIL: found only ${#fatals[@]} fatal messages in src/" >&2; exit 1; }
[ ${#supervisor[@]} -ge 10 ] ||
  { echo "FAIL: found only ${#supervisor[@]} supervisor texts in src/" >&2; exit 1; }

failures=0
for m in "${fatals[@]}"; do
  grep -qF -- " $m" <<<"$rows" ||
    { echo "FAIL: $doc has no row for the fatal message \"$m\"" >&2; failures=$((failures + 1)); }
done
for m in "${supervisor[@]}"; do
  grep -qF -- "$m" <<<"$rows" ||
    { echo "FAIL: $doc has no row for the supervisor's \"$m\"" >&2; failures=$((failures + 1)); }
done
[ $failures -eq 0 ] || exit 1
echo "troubleshooting test: ${#fatals[@]} fatal messages and ${#supervisor[@]} supervisor texts, each in a row"
