#!/usr/bin/env bash
# The Windows zip that `cpack --preset windows` made in BUILD_DIR/packages: one folder,
# multistream/, holding the stripped multistream.exe and multistream-supervisor.exe, the README
# and config.example.yaml as they are in the sources, and the supervisor's Task Scheduler task,
# multistream-task.xml: UTF-16LE with a byte order mark, each setting as the README says, and
# imported by Wine's schtasks. (cpack itself refuses an exe that needs a DLL Windows lacks, or
# lacks its application manifest: cmake/check_windows_exe.cmake.)
#   tests/windows_zip_test.sh BUILD_DIR
source "$(dirname "$0")/check.sh"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
zip=$build/packages/multistream-$version-windows-x86_64.zip
work=$(mktemp -d "${TMPDIR:-/tmp}/multistream-zip.XXXXXX")
trap 'rm -rf "$work"' EXIT

[ -f "$zip" ] || { echo "FAIL: no $zip" >&2; exit 1; }
listing=$(unzip -Z1 "$zip" | grep -v '/$' | sort | tr '\n' ' ')
guide=$(cd "$src" && ls guide/*.md | sort)
want="multistream/README.md multistream/TROUBLESHOOTING.md multistream/config.example.yaml"
want+=$(printf ' multistream/%s' $guide)
want+=" multistream/multistream-supervisor.exe multistream/multistream-task.xml"
want+=" multistream/multistream.exe "
[ "$listing" = "$want" ] || fail "the zip holds \"$listing\", not \"$want\""

unzip -q "$zip" -d "$work"
for f in README.md TROUBLESHOOTING.md config.example.yaml $guide; do
  cmp -s "$src/$f" "$work/multistream/$f" || fail "multistream/$f is not the source's $f"
done
cpack() { sed -n "s/^set(CPACK_$1 \"\(.*\)\")$/\1/p" "$build/CPackConfig.cmake"; }
copyright=$(sed -n 's/^Copyright: /Copyright /p' "$src/packaging/copyright" | head -n1)
for name in multistream.exe multistream-supervisor.exe; do
  exe=$work/multistream/$name
  [ -f "$exe" ] || continue
  # Stripped: no symbol table left.
  x86_64-w64-mingw32-nm "$exe" 2>&1 | grep -q 'no symbols' || fail "$name is not stripped"
  cmp -s "$exe" "$build/$name" && fail "$name is the unstripped build"

  # What Explorer's Properties, Details shows, and the manifest's version: the package's own
  # version and names (CPack's configuration, packaging/copyright), every field; the supervisor
  # says what it is of its own.
  description=$(cpack PACKAGE_DESCRIPTION_SUMMARY)
  [ "$name" = multistream.exe ] ||
    description="runs multistream.exe around the clock, restarting a failed run"
  strings=040904B0
  want=$(sort <<EOF
$strings.CompanyName=$(cpack PACKAGE_VENDOR)
$strings.FileDescription=$description
$strings.FileVersion=$version
$strings.InternalName=${name%.exe}
$strings.LegalCopyright=$copyright
$strings.OriginalFilename=$name
$strings.ProductName=$(cpack PACKAGE_NAME)
$strings.ProductVersion=$version
Translation=0x0409 0x04b0
fixed.FileVersion=$version.0
fixed.ProductVersion=$version.0
manifest.version=$version.0
EOF
)
  if ! got=$("$src/tests/pe_version.py" "$exe"); then
    fail "tests/pe_version.py could not read $name"
  elif [ "$got" != "$want" ]; then
    fail "$name's version resource differs from the package's:
$(diff <(echo "$want") <(echo "$got") | sed -n 's/^[<>]/  &/p')"
  fi
done

task=$work/multistream/multistream-task.xml
if [ -f "$task" ]; then
  [ "$(head -c2 "$task" | od -An -tx1 | tr -d ' ')" = fffe ] ||
    fail "multistream-task.xml does not start with the UTF-16LE byte order mark"
  # As UTF-8 for xmllint, its declaration changed to match.
  tail -c +3 "$task" | iconv -f UTF-16LE -t UTF-8 | sed '1s/encoding="UTF-16"/encoding="UTF-8"/' \
    >"$work/task.xml" || fail "multistream-task.xml is not UTF-16LE"
  # Each setting by its path under Task, in the task's namespace.
  while read -r path want; do
    xpath="/*[local-name()='Task']/*[local-name()='${path//\//\']/*[local-name()=\'}']"
    got=$(xmllint --xpath "string($xpath)" "$work/task.xml" 2>/dev/null || true)
    [ "$got" = "$want" ] || fail "multistream-task.xml: $path is \"$got\", not \"$want\""
  done <<'EOF'
Triggers/LogonTrigger/Enabled true
Triggers/LogonTrigger/Delay PT30S
Principals/Principal/LogonType InteractiveToken
Settings/MultipleInstancesPolicy IgnoreNew
Settings/DisallowStartIfOnBatteries false
Settings/StopIfGoingOnBatteries false
Settings/StartWhenAvailable true
Settings/ExecutionTimeLimit PT0S
Settings/Priority 5
Settings/Enabled true
Actions/Exec/Command C:\multistream\multistream-supervisor.exe
Actions/Exec/WorkingDirectory C:\streams
EOF
  # Windows' own reader, as far as Wine has it: it stores the task (and runs none). In the
  # build's prefix, which the Windows tests use, or else one of the test's own.
  export WINEPREFIX=$build/wine WINEDEBUG=-all
  [ -d "$WINEPREFIX" ] || WINEPREFIX=$work/wine
  if wine schtasks /create /tn multistream-zip-test /xml "$(winepath -w "$task")" /f \
    >"$work/schtasks.out" 2>&1; then
    wine schtasks /delete /tn multistream-zip-test /f >/dev/null 2>&1 ||
      fail "Wine's schtasks cannot delete the task it imported"
  else
    fail "Wine's schtasks does not import multistream-task.xml: $(cat "$work/schtasks.out")"
  fi
  [ "$WINEPREFIX" = "$build/wine" ] || wineserver -k 2>/dev/null || true
fi

[ "$failures" = 0 ] || exit 1
echo "windows zip test: $(basename "$zip") ($(du -k "$zip" | cut -f1) KiB) passed"
