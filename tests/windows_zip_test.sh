#!/usr/bin/env bash
# The Windows zip that `cpack --preset windows` made in BUILD_DIR/packages: one folder,
# multistream/, holding the stripped multistream.exe, the README and config.example.yaml as
# they are in the sources. (cpack itself refuses an exe that needs a DLL Windows lacks, or lacks
# its application manifest: cmake/check_windows_exe.cmake.)
#   tests/windows_zip_test.sh BUILD_DIR
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(readlink -f "$1")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
zip=$build/packages/multistream-$version-windows-x86_64.zip
work=$(mktemp -d "${TMPDIR:-/tmp}/multistream-zip.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

[ -f "$zip" ] || { echo "FAIL: no $zip" >&2; exit 1; }
listing=$(unzip -Z1 "$zip" | grep -v '/$' | sort | tr '\n' ' ')
want="multistream/README.md multistream/config.example.yaml multistream/multistream.exe "
[ "$listing" = "$want" ] || fail "the zip holds \"$listing\", not \"$want\""

unzip -q "$zip" -d "$work"
for f in README.md config.example.yaml; do
  cmp -s "$src/$f" "$work/multistream/$f" || fail "multistream/$f is not the source's $f"
done
exe=$work/multistream/multistream.exe
if [ -f "$exe" ]; then
  # Stripped: no symbol table left.
  x86_64-w64-mingw32-nm "$exe" 2>&1 | grep -q 'no symbols' || fail "multistream.exe is not stripped"
  cmp -s "$exe" "$build/multistream.exe" && fail "multistream.exe is the unstripped build"

  # What Explorer's Properties, Details shows, and the manifest's version: the package's own
  # version and names (CPack's configuration, packaging/copyright), every field.
  cpack() { sed -n "s/^set(CPACK_$1 \"\(.*\)\")$/\1/p" "$build/CPackConfig.cmake"; }
  copyright=$(sed -n 's/^Copyright: /Copyright /p' "$src/packaging/copyright" | head -n1)
  strings=040904B0
  want=$(sort <<EOF
$strings.CompanyName=$(cpack PACKAGE_VENDOR)
$strings.FileDescription=$(cpack PACKAGE_DESCRIPTION_SUMMARY)
$strings.FileVersion=$version
$strings.InternalName=multistream
$strings.LegalCopyright=$copyright
$strings.OriginalFilename=multistream.exe
$strings.ProductName=$(cpack PACKAGE_NAME)
$strings.ProductVersion=$version
Translation=0x0409 0x04b0
fixed.FileVersion=$version.0
fixed.ProductVersion=$version.0
manifest.version=$version.0
EOF
)
  if ! got=$("$src/tests/pe_version.py" "$exe"); then
    fail "tests/pe_version.py could not read multistream.exe"
  elif [ "$got" != "$want" ]; then
    fail "multistream.exe's version resource differs from the package's:
$(diff <(echo "$want") <(echo "$got") | sed -n 's/^[<>]/  &/p')"
  fi
fi

[ "$failures" = 0 ] || exit 1
echo "windows zip test: $(basename "$zip") ($(du -k "$zip" | cut -f1) KiB) passed"
