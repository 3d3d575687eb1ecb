# The machine-wide cache of what the build scripts make from sources (sourced, not run): shared
# by every clone on the machine, one folder per entry, named for a hash of what determines it.
# It lives in $MULTISTREAM_CACHE if set, else /var/cache/multistream for root, else
# ${XDG_CACHE_HOME:-~/.cache}/multistream. Removing the folder (or an entry in it) is always safe.

# cache_entry runs in $(...): a failing step there must end it too.
shopt -s inherit_errexit

cache_root() {
  if [ -n "${MULTISTREAM_CACHE:-}" ]; then
    echo "$MULTISTREAM_CACHE"
  elif [ "$(id -u)" -eq 0 ]; then
    echo /var/cache/multistream
  else
    echo "${XDG_CACHE_HOME:-$HOME/.cache}/multistream"
  fi
}

# cache_entry NAME KEY BUILD: prints the folder of the entry for NAME and the text KEY (the
# versions, flags and recipe that make it), building it first when it is missing by running
# "BUILD OUT WORK": BUILD installs into the empty folder OUT, with WORK for its sources and
# objects, and returns non-zero on failure. Built under a lock of the entry's own, so that two
# runs at once build it once, and in a temporary folder renamed into place when complete, so
# that an entry that exists is whole. Its KEY is kept in the entry as KEY.
cache_entry() {
  local name=$1 key=$2 build=$3 root hash entry fd tmp
  root=$(cache_root)
  hash=$(printf '%s\n' "$key" | sha256sum | cut -c1-16)
  entry=$root/$name-$hash
  if [ -d "$entry" ]; then
    echo "$entry"
    return 0
  fi
  mkdir -p "$root"
  exec {fd}>>"$root/.$name-$hash.lock"
  if ! flock -n "$fd"; then
    echo "cache: waiting for another run's build of $name" >&2
    flock "$fd"
  fi
  if [ ! -d "$entry" ]; then
    # Temporary folders of this entry left by runs that were cut short: the lock is ours now.
    rm -rf "$root/.$name-$hash.tmp."*
    tmp=$(mktemp -d "$root/.$name-$hash.tmp.XXXXXX")
    mkdir "$tmp/out" "$tmp/work"
    echo "cache: building $name into $entry" >&2
    # Not in a condition, where bash would ignore set -e inside BUILD: a failing step ends the
    # script, which leaves the temporary folder for the next build to remove.
    "$build" "$tmp/out" "$tmp/work" >&2
    printf '%s\n' "$key" >"$tmp/out/KEY"
    mv -T "$tmp/out" "$entry"
    rm -rf "$tmp"
  fi
  exec {fd}>&-
  echo "$entry"
}

# cache_link ENTRY LINK: makes LINK (a clone's own path) a symbolic link to ENTRY, replacing
# whatever was there, such as a folder built in the clone by an older script.
cache_link() {
  mkdir -p "$(dirname "$2")"
  if [ -d "$2" ] && [ ! -L "$2" ]; then rm -rf "$2"; fi
  ln -sfn "$1" "$2"
}

# logged LOG COMMAND...: runs the command with its output in LOG, shown only when it fails.
logged() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || {
    tail -n 40 "$log" >&2
    echo "failed: $*; see $log" >&2
    return 1
  }
}
