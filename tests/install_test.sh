#!/usr/bin/env bash
# The program as users install it, checked from the outside: `cmake --install` of BUILD_DIR into
# a temporary prefix, and the .deb that `cpack --preset deb` made there, checked by lintian and
# unpacked with dpkg-deb. In each tree the installed program runs a configuration with the fake
# encoder on PATH and ends with status 0, the documents are there, the manual page renders
# without a warning and names every setting and every fatal message, and the example service
# unit passes systemd-analyze verify and its exposure (systemd-analyze security) is 2.0 or lower.
#   tests/install_test.sh BUILD_DIR
source "$(dirname "$0")/check.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/multistream-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The settings the reader knows and the fatal messages the program can print, from the sources,
# so that one added there and not documented fails here.
mapfile -t settings < <(grep -o 'key == "[a-z_]*"' "$src/src/config.cpp" | cut -d'"' -f2)
mapfile -t messages < <(grep -hoE 'fatal\((std::string\()?"[^"]*' "$src"/src/*.cpp |
  sed 's/^[^"]*"//; s/[: ]*$//' | sort -u)
[ ${#settings[@]} -ge 6 ] || fail "found only ${#settings[@]} settings in src/config.cpp"
[ ${#messages[@]} -ge 5 ] || fail "found only ${#messages[@]} fatal messages in src/*.cpp"

# check_tree ROOT WHAT: ROOT holds bin/, share/doc/multistream/ and share/man/man1/.
check_tree() {
  local root=$1 what=$2 bin=$1/bin/multistream doc=$1/share/doc/multistream
  local man=$1/share/man/man1/multistream.1.gz
  echo "install test: $what"
  [ -x "$bin" ] || { fail "$what: no program at bin/multistream"; return; }
  for f in README.md TROUBLESHOOTING.md config.example.yaml $(cd "$src" && ls guide/*.md); do
    cmp -s "$src/$f" "$doc/$f" || fail "$what: share/doc/multistream/$f is not the source's $f"
  done

  # A run of two keys with the fake encoder, which exits 0 and records its arguments.
  local run=$work/run-${what%% *} fakebin=$work/fakebin
  mkdir -p "$run" "$fakebin"
  ln -sf "$build/tests/fake_ffmpeg" "$fakebin/ffmpeg"
  cat >"$run/config.yaml" <<'EOF'
server: rtmp://127.0.0.1:1935/live
streamkeys:
  - install-test-one
  - install-test-two?x=1
video_file_path: loop.mp4
progress_port: 0
print_report: false
EOF
  local status=0
  (cd "$run" && PATH=$fakebin:$PATH NO_COLOR=1 timeout 60 "$bin" </dev/null >out 2>err) ||
    status=$?
  [ "$status" = 0 ] || fail "$what: the installed program ended with $status: $(cat "$run/err")"
  local outputs
  outputs=$(cat "$run"/calls/*.args 2>/dev/null | grep '^rtmp://' | sort | tr '\n' ' ' || true)
  [ "$outputs" = "rtmp://127.0.0.1:1935/live/install-test-one rtmp://127.0.0.1:1935/live/install-test-two?x=1 " ] ||
    fail "$what: the encoders were not started for both keys (output addresses: $outputs)"

  # The manual page, rendered as a user's man does it, with groff's warnings of undefined macros
  # on too (as lintian renders it), which a plain man -l keeps quiet.
  [ -f "$man" ] || { fail "$what: no manual page at share/man/man1/multistream.1.gz"; return; }
  local rendered
  rendered=$(MANWIDTH=80 man --warnings -l "$man" 2>&1)
  if grep -qi warning <<<"$rendered"; then
    fail "$what: man -l warns: $(grep -i warning <<<"$rendered")"
  fi
  # Wide, so that no name is hyphenated or split across lines.
  rendered=$(MANWIDTH=400 man -l "$man" 2>/dev/null | tr -s ' ')
  local s
  for s in "${settings[@]}"; do
    grep -qF -- "$s:" <<<"$rendered" || fail "$what: the manual page lacks the setting $s"
  done
  for s in "${messages[@]}"; do
    grep -qF -- "$s" <<<"$rendered" || fail "$what: the manual page lacks the message \"$s\""
  done
  grep -qF "NO_COLOR" <<<"$rendered" || fail "$what: the manual page lacks NO_COLOR"

  # The example service unit, as systemd reads it, pointed at this tree's program and manual
  # page. verify says what it ignores (an unknown key, a bad value) without failing, so any
  # output fails here.
  local unit=$doc/examples/multistream.service
  [ -f "$unit" ] || { fail "$what: no share/doc/multistream/examples/multistream.service"; return; }
  mkdir -p "$work/unit-${what%% *}"
  sed "s|^ExecStart=/usr/bin/multistream\$|ExecStart=$bin|" "$unit" \
    >"$work/unit-${what%% *}/multistream.service"
  local verify vstatus=0
  verify=$(MANPATH=$root/share/man systemd-analyze verify \
    "$work/unit-${what%% *}/multistream.service" 2>&1) || vstatus=$?
  [ "$vstatus" = 0 ] && [ -z "$verify" ] ||
    fail "$what: systemd-analyze verify of the example unit (status $vstatus): $verify"
  # Its exposure, on systemd's scale of 0 (least) to 10: 2.0 at most.
  local exposure
  exposure=$(systemd-analyze security --offline=true --no-pager \
    "$work/unit-${what%% *}/multistream.service" 2>&1 |
    sed -n 's/^→ Overall exposure level for multistream.service: \([0-9.]*\) .*/\1/p')
  awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }' ||
    fail "$what: the example unit's exposure (systemd-analyze security) is ${exposure:-unknown}, above 2.0"
}

# cmake --install, as a user installing from the sources does.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
check_tree "$work/prefix" "cmake --install"

# The .deb of the same build.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/packages/multistream_${version}_amd64.deb
if [ ! -f "$deb" ]; then
  fail "no $deb (cpack --preset deb makes it)"
else
  echo "install test: lintian $(basename "$deb")"
  # Errors fail the run; whatever else it says, down to its pedantic tags, is shown.
  lint_status=0
  lint=$(lintian --fail-on error --pedantic "$deb" 2>&1) || lint_status=$?
  grep -v 'running with root privileges' <<<"$lint" | sed 's/^/  /' || true
  [ "$lint_status" = 0 ] || fail "lintian finds errors in $(basename "$deb") (status $lint_status)"

  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Section)" = video ] || fail "deb: Section is \"$(field Section)\", not video"
  [ "$(field Recommends)" = ffmpeg ] || fail "deb: Recommends is \"$(field Recommends)\", not ffmpeg"
  # Worked out by dpkg-shlibdeps from the program's libraries.
  for lib in libc6 libstdc++6 libyaml-0-2; do
    [[ ", $(field Depends)," == *", $lib "* || ", $(field Depends)," == *", $lib,"* ]] ||
      fail "deb: Depends lacks $lib: $(field Depends)"
  done
  changelog=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/multistream/changelog.gz |
    gzip -dc | head -n 1)
  [[ "$changelog" == "multistream ($version) "* ]] ||
    fail "deb: the changelog's latest entry is not version $version: $changelog"

  dpkg-deb -x "$deb" "$work/deb"
  check_tree "$work/deb/usr" "dpkg-deb -x"
fi

[ "$failures" = 0 ] || { echo "install test: $failures failures" >&2; exit 1; }
echo "install test: passed"
