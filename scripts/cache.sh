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

# The job count of the builds: every core the machine has, or $MULTISTREAM_JOBS. It changes how
# fast an entry is built, not what it holds, so no key names it.
cache_jobs() {
  echo "${MULTISTREAM_JOBS:-$(nproc)}"
}

# cache_recipe NAME...: prints a hash of the named functions and variables as bash shows them
# (without comments), for a KEY: what a script builds with, not its comments, its job count, or
# how it picks a version.
cache_recipe() {
  local n
  for n in "$@"; do declare -f "$n" || declare -p "$n"; done | sha256sum | cut -d' ' -f1
}

# cache_path NAME KEY: prints the folder of the entry for NAME and the text KEY, whether it
# exists or not.
cache_path() {
  echo "$(cache_root)/$1-$(printf '%s\n' "$2" | sha256sum | cut -c1-16)"
}

# cache_entry NAME KEY BUILD [EARLIER_KEY]: prints the folder of the entry for NAME and the text
# KEY (the versions, flags and recipe that make it), building it first when it is missing by
# running "BUILD OUT WORK": BUILD installs into the empty folder OUT, with WORK for its sources and
# objects, and returns non-zero on failure. Built under a lock of the entry's own, so that two
# runs at once build it once, and in a temporary folder renamed into place when complete, so
# that an entry that exists is whole. Its KEY is kept in the entry as KEY. EARLIER_KEY: the key
# under which an earlier version of the script made the same files; its entry, when there is one
# and none under KEY, is used as it is.
cache_entry() {
  local name=$1 key=$2 build=$3 earlier=${4:-} root entry fd tmp
  root=$(cache_root)
  entry=$(cache_path "$name" "$key")
  if [ -d "$entry" ]; then
    echo "$entry"
    return 0
  fi
  if [ -n "$earlier" ] && [ -d "$(cache_path "$name" "$earlier")" ]; then
    cache_path "$name" "$earlier"
    return 0
  fi
  mkdir -p "$root"
  exec {fd}>>"$root/.${entry##*/}.lock"
  if ! flock -n "$fd"; then
    echo "cache: waiting for another run's build of $name" >&2
    flock "$fd"
  fi
  if [ ! -d "$entry" ]; then
    # Temporary folders of this entry left by runs that were cut short: the lock is ours now.
    rm -rf "$root/.${entry##*/}.tmp."*
    tmp=$(mktemp -d "$root/.${entry##*/}.tmp.XXXXXX")
    mkdir "$tmp/out" "$tmp/work"
    echo "cache: building $name into $entry" >&2
    # Not in a condition, where bash would ignore set -e inside BUILD: a failing step ends the
    # script, which leaves the temporary folder for the next build to remove. make and
    # cmake --build take the job count from the environment.
    MAKEFLAGS=-j$(cache_jobs) CMAKE_BUILD_PARALLEL_LEVEL=$(cache_jobs) "$build" "$tmp/out" \
      "$tmp/work" >&2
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
