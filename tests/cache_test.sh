#!/usr/bin/env bash
# The build cache of scripts/cache.sh, with builds that take a moment instead of minutes: two
# runs at once build an entry once and both get it whole; a failed or killed build leaves no
# entry, and the next run builds it; another key is another entry. Run by ctest (label scripts).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/multistream-cache-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
export MULTISTREAM_CACHE=$work/cache

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs cache_entry NAME KEY [EARLIER_KEY] with a build that counts itself in $work/builds, takes
# a second and then does what $3 says: "ok" writes a file, "fail" fails after writing one, "hang"
# waits. The file holds the job count that make would take.
entry() {
  MODE=$3 WORK=$work bash -c '
    set -euo pipefail
    source "$1/scripts/cache.sh"
    build() {
      echo "$MODE" >>"$WORK/builds"
      sleep 1
      echo "made ${MAKEFLAGS:-}" >"$1/file"
      [ "$MODE" != fail ] || return 1
      [ "$MODE" != hang ] || sleep 60
    }
    cache_entry "$2" "$3" build "${4:-}"' entry "$root" "$1" "$2" "${4:-}"
}

# Two at once: one build, one entry, the same for both.
entry two "key a" ok >"$work/out1" 2>/dev/null &
first=$!
entry two "key a" ok >"$work/out2" 2>"$work/err2" &
second=$!
wait "$first" || fail "expected the first run to succeed"
wait "$second" || fail "expected the second run to succeed"
[ "$(wc -l <"$work/builds")" = 1 ] || fail "expected one build for two runs, saw $(wc -l <"$work/builds")"
[ -s "$work/out1" ] && [ "$(cat "$work/out1")" = "$(cat "$work/out2")" ] ||
  fail "expected both runs to print the same entry, saw '$(cat "$work/out1")' and '$(cat "$work/out2")'"
dir=$(cat "$work/out1")
[ "$(cat "$dir/file")" = "made -j$(nproc)" ] ||
  fail "expected the entry's file in $dir, built with every core, saw '$(cat "$dir/file")'"
[ "$(cat "$dir/KEY")" = "key a" ] || fail "expected the entry's KEY to hold its key"

# An entry that exists is not built again.
[ "$(entry two "key a" ok 2>/dev/null)" = "$dir" ] || fail "expected the same entry again"
[ "$(wc -l <"$work/builds")" = 1 ] || fail "expected no build for an entry that exists"

# Another key, another entry.
other=$(entry two "key b" ok 2>/dev/null)
[ "$other" != "$dir" ] && [ -d "$other" ] || fail "expected another entry for another key"

# The job count is not part of the key: another count, the same entry.
[ "$(MULTISTREAM_JOBS=1 entry two "key a" ok 2>/dev/null)" = "$dir" ] ||
  fail "expected the same entry with another job count"

# An entry under the earlier key is used when none is under the new one; with none under either,
# the new key's entry is built.
: >"$work/builds"
[ "$(entry two "key a2" ok "key a" 2>/dev/null)" = "$dir" ] ||
  fail "expected the earlier key's entry"
[ ! -s "$work/builds" ] || fail "expected no build for an earlier key's entry"
renamed=$(entry two "key a3" ok "key z" 2>/dev/null)
[ "$renamed" != "$dir" ] && [ "$(cat "$renamed/KEY")" = "key a3" ] ||
  fail "expected a new entry when the earlier key has none"

# The recipe of a build function is its text: a change of it is another recipe, a comment is not.
recipe() {
  bash -c 'source "$1/scripts/cache.sh"; eval "$2"; cache_recipe f flags' recipe "$root" "$1"
}
[ "$(recipe 'f() { make; }; flags=(-a)')" = "$(recipe 'f() {
  # why
  make
}; flags=(-a)')" ] || fail "expected a comment to leave the recipe as it is"
[ "$(recipe 'f() { make; }; flags=(-a)')" != "$(recipe 'f() { make V=1; }; flags=(-a)')" ] ||
  fail "expected another function, another recipe"
[ "$(recipe 'f() { make; }; flags=(-a)')" != "$(recipe 'f() { make; }; flags=(-b)')" ] ||
  fail "expected other flags, another recipe"

# A failed build: no entry, the run fails; the next run builds it.
: >"$work/builds"
if entry three "key c" fail >/dev/null 2>&1; then fail "expected a failed build to fail the run"; fi
[ -z "$(find "$MULTISTREAM_CACHE" -maxdepth 1 -name 'three-*' ! -name '.*')" ] ||
  fail "expected no entry from a failed build"
three=$(entry three "key c" ok 2>/dev/null)
[ -s "$three/file" ] || fail "expected the next run to build the entry"
[ "$(wc -l <"$work/builds")" = 2 ] || fail "expected two builds, the failed and the good one"

# A build killed halfway, with all its processes (as Ctrl-C ends them): no entry, and its lock
# does not hold the next run, which removes what it left.
export -f entry
export root work
setsid bash -c 'entry four "key d" hang' >/dev/null 2>&1 &
hung=$!
for _ in $(seq 1 100); do
  [ -n "$(find "$MULTISTREAM_CACHE" -maxdepth 1 -name '.four-*.tmp.*')" ] && break
  sleep 0.1
done
[ -n "$(find "$MULTISTREAM_CACHE" -maxdepth 1 -name '.four-*.tmp.*')" ] ||
  fail "expected the hanging build to start"
sleep 1.5
kill -KILL -- "-$hung"
wait "$hung" 2>/dev/null || true
[ -z "$(find "$MULTISTREAM_CACHE" -maxdepth 1 -name 'four-*')" ] ||
  fail "expected no entry from a killed build"
four=$(timeout 30 bash -c 'entry four "key d" ok' 2>/dev/null) ||
  fail "expected the next run to build what a killed one left"
[ -s "$four/file" ] || fail "expected the entry after a killed build"
[ -z "$(find "$MULTISTREAM_CACHE" -maxdepth 1 -name '.four-*.tmp.*')" ] ||
  fail "expected the killed build's temporary folder to be gone"

echo "cache test: passed"
