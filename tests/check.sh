# The opening that the suite's shell tests share (sourced, not run, as the first line after a
# test's comment): strict mode and a line for an unexpected error, the one BUILD_DIR argument as
# $build beside the sources' $src, and the three ways a check ends: fail (counted in $failures,
# the test goes on), die (the rest cannot run) and skip (status 77, which ctest shows as skipped);
# and the wait for a condition.
set -Eeuo pipefail
trap 'echo "FAIL: unexpected error (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(readlink -f "$1")

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIPPED: $*"
  exit 77
}

# until_true SECONDS COMMAND...: true once COMMAND is, false if it never was within SECONDS.
until_true() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
