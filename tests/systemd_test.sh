#!/usr/bin/env bash
# The example service unit as users run it, under a real systemd: a minimal Debian (the root of
# scripts/debian-root, copied) booted in systemd-nspawn, the .deb of BUILD_DIR installed with
# dpkg -i, the unit copied from the package's examples to /etc/systemd/system with a drop-in
# that sets WorkingDirectory= and User=, and tests/systemd_ffmpeg as ffmpeg on the unit's PATH (a
# stand-in encoder that records which encoders are alive when it starts).
#   - keys that all end with success: one run, the unit ends inactive and is not restarted;
#   - enabled, the unit starts at the next boot;
#   - one key fails: the fatal line is in the unit's journal, the next run starts RestartSec
#     after the failure, with no encoder of the failed run alive, while an encoder started apart
#     (systemd-run) lives on;
#   - systemctl stop ends the program and every encoder, and only them;
#   - the unit's exposure (systemd-analyze security) is 2.0 or lower, and an encoder writes in
#     the working folder and nowhere else: not in the user's home or another folder of the user,
#     and not in the machine's /tmp, /var/tmp or /dev/shm (the service's own are private);
#   - with stall_seconds, a stuck encoder ends the run with the stall line, and the next run
#     starts with no encoder of the stuck run alive;
#   - with restart_streams, a killed encoder is started again by the same main process, the unit
#     not restarted (NRestarts 0), the other encoder untouched.
#   - with reload: true, a key saved into config.yaml and systemctl reload start its encoder
#     while the first encoder and the unit's main process stay the same and NRestarts does not grow;
#     a second systemctl reload is a reload of its own (the save's bytes are no change to the
#     watch); without the setting systemctl reload changes nothing and says so.
# Exits 77 (skipped) when the machine cannot boot a container: not root, no cgroup hierarchy to
# make one in, or systemd-nspawn refusing to start.
#   tests/systemd_test.sh BUILD_DIR
# SYSTEMD_TEST_EXTRA: lines added to the drop-in (e.g. "KillMode=process"), to see the test fail.
source "$(dirname "$0")/check.sh"

say() { echo "systemd test: [${SECONDS}s] $*"; }

[ "$(id -u)" = 0 ] || skip "systemd-nspawn needs root, and this is $(id -un)"
for tool in systemd-nspawn debootstrap nsenter; do
  command -v "$tool" >/dev/null || die "no $tool (scripts/install-deps installs it)"
done

# The container's cgroup, made by us in each hierarchy that nspawn uses: cgroup v2 alone, or
# systemd's v1 hierarchy and the v2 one beside it. Without it, nspawn would make its own at the
# top of the machine's hierarchies.
hierarchies=()
if [ "$(stat -fc %T /sys/fs/cgroup 2>/dev/null)" = cgroup2fs ]; then
  hierarchies=(/sys/fs/cgroup)
elif [ "$(stat -fc %T /sys/fs/cgroup/systemd 2>/dev/null)" = cgroupfs ]; then
  hierarchies=(/sys/fs/cgroup/systemd)
  [ "$(stat -fc %T /sys/fs/cgroup/unified 2>/dev/null)" = cgroup2fs ] &&
    hierarchies+=(/sys/fs/cgroup/unified)
else
  skip "no cgroup hierarchy that systemd-nspawn can use (neither cgroup v2 at /sys/fs/cgroup nor systemd's at /sys/fs/cgroup/systemd)"
fi

# Named for this run's process, so that a run that was killed outright (by ctest's timeout) is
# cleaned up by the next one.
prefix=multistream-systemd-test
name=$prefix-$$
tmp=${TMPDIR:-/tmp}
cgroups=()
nspawn=""
leader=""

# remove_cgroups CGROUP...: ends every process in them, then removes them and their children.
remove_cgroups() {
  local cg pids
  for _ in $(seq 50); do
    pids=$(for cg in "$@"; do find "$cg" -name cgroup.procs -exec cat {} +; done | sort -u)
    [ -n "$pids" ] || break
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    sleep 0.1
  done
  for cg in "$@"; do
    find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null ||
      echo "systemd test: could not remove the cgroup $cg"
  done
}
# What earlier runs left when they were killed before their own cleanup.
olds=("$tmp/$prefix-"*)
for h in "${hierarchies[@]}"; do olds+=("$h/$prefix-"*); done
for old in "${olds[@]}"; do
  [ -e "$old" ] || continue
  pid=${old##*/"$prefix"-}
  pid=${pid%%.*}
  kill -0 "$pid" 2>/dev/null && continue
  if [[ $old == /sys/* ]]; then remove_cgroups "$old"; else rm -rf "$old"; fi
done

# Every process of the container ended, our cgroups and the copied root removed: also when a
# check failed halfway or the test was interrupted.
cleanup() {
  local status=$?
  trap - ERR
  set +e
  # Without bash's notice of the killed nspawn.
  {
    remove_cgroups "${cgroups[@]}"
    if [ -n "$nspawn" ]; then wait "$nspawn"; fi
  } 2>/dev/null
  rm -rf "$work"
  exit "$status"
}
work=$(mktemp -d "$tmp/$name.XXXXXX")
trap cleanup EXIT
trap 'exit 130' INT TERM

for h in "${hierarchies[@]}"; do
  err=$(mkdir "$h/$name" 2>&1) || skip "cannot make a cgroup for the container: $err"
  cgroups+=("$h/$name")
done

# The root, from the build cache; each run boots a copy of its own.
root_entry=$(cd "$src" && scripts/debian-root) || die "scripts/debian-root failed"
root=$work/root
cp -a "$root_entry" "$root"

# The .deb of this build, made here as cpack --preset deb makes it.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack" \
  -D CPACK_OUTPUT_FILE_PREFIX="$work/deb" >"$work/cpack.log" 2>&1 ||
  die "cpack: $(tail -n 20 "$work/cpack.log")"
deb=$(find "$work/deb" -name 'multistream_*.deb' | head -n1)
[ -n "$deb" ] || die "cpack made no .deb"

# ct COMMAND...: runs COMMAND in the booted container, as its root, in a clean environment.
ct() {
  nsenter -t "$leader" -a env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}
unit_prop() { ct systemctl show -P "$1" multistream; }
unit_state() { echo "$(unit_prop ActiveState)/$(unit_prop SubState)"; }

# boot N: boots the container from a shell moved into our cgroups first, and waits until its
# system runs. The first boot's refusal skips the test; a later one fails it.
boot() {
  local n=$1 state
  (
    for cg in "${cgroups[@]}"; do echo "$BASHPID" >"$cg/cgroup.procs"; done
    exec systemd-nspawn --quiet --register=no --keep-unit --private-network -D "$root" --boot
  ) </dev/null >"$work/console-$n.log" 2>&1 &
  nspawn=$!
  leader=""
  # The container's systemd is nspawn's child.
  for _ in $(seq 200); do
    leader=$(ps --ppid "$nspawn" -o pid=,comm= | awk '$2 == "systemd" { print $1; exit }') || true
    [ -n "$leader" ] && break
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
  done
  state=""
  # Its manager's socket comes a moment after it starts.
  if [ -n "$leader" ] && until_true 30 ct test -S /run/systemd/private; then
    state=$(ct timeout 60 systemctl is-system-running --wait 2>&1) || true
  fi
  case ${state:-} in
    running | degraded) ;;
    *)
      if [ "$n" = 1 ] && ! kill -0 "$nspawn" 2>/dev/null; then
        skip "this machine refuses to boot a container with systemd-nspawn:
$(tail -n 15 "$work/console-$n.log")"
      fi
      die "boot $n: the container's system is \"${state:-not started}\": $(tail -n 15 "$work/console-$n.log")"
      ;;
  esac
  [ "$state" = running ] ||
    echo "systemd test: boot $n degraded: $(ct systemctl --failed --no-legend | tr -s ' ')"
}

# Powers the container off (SIGRTMIN+4 to its systemd) and waits until nspawn has ended.
poweroff() {
  local _
  kill -s RTMIN+4 "$leader"
  for _ in $(seq 300); do
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$nspawn" 2>/dev/null && die "the container did not power off within 30 s"
  wait "$nspawn" || true
  nspawn=""
}

# is TEXT COMMAND...: whether COMMAND prints TEXT.
is() { [ "$("${@:2}")" = "$1" ]; }

# The run's folder and user, as the drop-in names them.
user=streamer
dir=/home/$user/streams
calls=$root$dir/calls

# The stand-in encoder, first on the unit's PATH.
install -m 755 "$src/tests/systemd_ffmpeg" "$root/usr/local/bin/ffmpeg"

# config KEY...: the run's config.yaml with these keys, and an empty calls folder.
config() {
  rm -rf "$calls" "$root$dir/release"
  {
    printf 'server: rtmp://127.0.0.1:1935/live\nstreamkeys:\n'
    printf '  - %s\n' "$@"
    printf 'video_file_path: loop.mp4\nprogress_port: 0\nprint_report: false\n'
  } >"$root$dir/config.yaml"
}

# The encoders recorded: "PID PARENT START UID KEY" a line, in order of their start.
encoders() {
  local f
  for f in "$calls"/*.start; do
    [ -e "$f" ] || continue
    echo "$(basename "$f" .start) $(cat "$f")"
  done | sort -k3,3n
}
# runs: the program's runs, by the parent of their encoders, in order of their start.
runs() { encoders | awk '$2 != 1 && !seen[$2]++ { print $2 }'; }
# run_pids N: the encoders of the Nth run.
run_pids() {
  local parent
  parent=$(runs | sed -n "${1}p")
  [ -n "$parent" ] && encoders | awk -v p="$parent" '$2 == p { print $1 }'
}
# n_encoders N: how many encoders the Nth run started.
n_encoders() { run_pids "$1" | wc -l; }
# The encoder started apart, whose parent is the container's systemd.
apart_pid() { encoders | awk '$2 == 1 { print $1 }'; }
at_least() { [ "$("${@:2}")" -ge "$1" ]; }
some() { [ -n "$("$@")" ]; }
alive() { ct sh -c 'kill -0 "$1" 2>/dev/null' sh "$1"; }
# The encoder of the failing key.
failing_pid() { encoders | awk -v k="$fail_key" '$5 == k { print $1 }'; }
journal() { ct journalctl -u multistream -o cat --no-pager; }
# seen_alive P: the encoders that encoder P saw alive as it started, space-separated, a space at
# either end.
seen_alive() { echo " $(tr '\n' ' ' <"$calls/$1.alive")"; }
# first_run_ended_first PREFIX WHICH: fails, the message led by PREFIX and naming the first run as
# WHICH, for each encoder of the second run that saw one of the first run's encoders alive.
first_run_ended_first() {
  local p q seen left
  for p in $(run_pids 2); do
    seen=$(seen_alive "$p")
    left=$(for q in $(run_pids 1); do [[ "$seen" != *" $q "* ]] || echo "$q"; done | tr '\n' ' ')
    [ -z "$left" ] ||
      fail "${1}encoders $left of the $2 run were alive when the next run's encoder $p started"
  done
}
# journal_has LINE: a line of the unit's journal ends with LINE (after the program's timestamp).
journal_has() {
  journal | awk -v l="$1" 'substr($0, length($0) - length(l) + 1) == l { f = 1 } END { exit !f }'
}

say "boot 1: dpkg -i $(basename "$deb"), the unit and its drop-in"
boot 1
cp "$deb" "$root/var/tmp/"
ct dpkg -i "/var/tmp/$(basename "$deb")" >"$work/dpkg.log" 2>&1 ||
  die "dpkg -i: $(cat "$work/dpkg.log")"
ct useradd --create-home "$user"
ct install -d -o "$user" -g "$user" "$dir"
ct cp /usr/share/doc/multistream/examples/multistream.service /etc/systemd/system/
# The drop-in written with systemctl edit, as the README says, by an "editor" that copies it in.
printf '[Service]\nWorkingDirectory=%s\nUser=%s\nReadWritePaths=%s\n%s\n' "$dir" "$user" "$dir" \
  "${SYSTEMD_TEST_EXTRA:-}" >"$root/var/tmp/override.conf"
ct env SYSTEMD_EDITOR="cp /var/tmp/override.conf" script -qec "systemctl edit multistream" \
  /dev/null >/dev/null
[ "$(unit_prop User) $(unit_prop WorkingDirectory)" = "$user $dir" ] ||
  die "the drop-in did not take: User=$(unit_prop User), WorkingDirectory=$(unit_prop WorkingDirectory)"
uid=$(ct id -u "$user")
restart_us=$(ct systemd-analyze timespan "$(unit_prop RestartUSec)" | sed -n 's/^ *μs: //p')
[ -n "$restart_us" ] && [ "$restart_us" -gt 0 ] || die "no RestartSec= in the unit"

say "the unit's exposure"
ct systemd-analyze security --no-pager multistream >"$work/security.txt" 2>&1 || true
exposure=$(sed -n 's/^→ Overall exposure level for multistream.service: \([0-9.]*\) .*/\1/p' \
  "$work/security.txt")
say "systemd-analyze security: ${exposure:-none}"
awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }' ||
  fail "the unit's exposure is ${exposure:-unknown}, above 2.0: $(grep '✗' "$work/security.txt")"

say "keys that end with success"
config ok-one-sleep=1 ok-two-writes-sleep=2
# Where the second encoder tries to write: the working folder, and folders the user may write
# in where the unit does not let it.
other=/var/lib/$user-data
ct install -d -o "$user" -g "$user" "$other"
printf '%s\n' "$dir" "/home/$user" "$other" /tmp /var/tmp /dev/shm >"$root$dir/write-probe"
ct systemctl start multistream
until_true 30 is inactive unit_prop ActiveState ||
  fail "success: the unit is still $(unit_state) 30 s after its start"
# Longer than RestartSec, which a restart would come after.
sleep $((restart_us / 1000000 + 2))
[ "$(unit_state)/$(unit_prop Result)" = inactive/dead/success ] ||
  fail "success: the unit is $(unit_state), result $(unit_prop Result), not inactive/dead/success"
[ "$(unit_prop NRestarts)" = 0 ] || fail "success: restarted $(unit_prop NRestarts) times"
[ "$(runs | wc -l)" = 1 ] && [ "$(n_encoders 1)" = 2 ] ||
  fail "success: not one run of two encoders: $(encoders | tr '\n' ';')"
for p in $(run_pids 1); do
  [ "$(cut -d' ' -f2 "$calls/$p.end" 2>/dev/null)" = 0 ] ||
    fail "success: encoder $p did not end by itself with status 0"
done
awk -v uid="$uid" '$4 != uid { bad = 1 } END { exit bad }' <(encoders) ||
  fail "success: an encoder ran as another user than $user ($uid): $(encoders | tr '\n' ';')"

say "the service writes in its working folder alone"
writer=$(encoders | awk '$5 ~ /writes/ { print $1 }')
if [ -z "$writer" ] || [ ! -e "$calls/$writer.writes" ]; then
  fail "writes: the encoder did not record where it could write"
else
  [ "$(ct cat "$dir/written-by-$writer" 2>/dev/null)" = "$writer" ] ||
    fail "writes: the encoder could not write in its working folder $dir: $(cat "$calls/$writer.writes")"
  for folder in "/home/$user" "$other" /tmp /var/tmp /dev/shm; do
    if ct test -e "$folder/written-by-$writer"; then
      fail "writes: the service wrote outside its working folder, in the machine's $folder"
    fi
  done
  # The user's own folders are not merely untouched: the write was refused.
  for folder in "/home/$user" "$other"; do
    grep -qxF "$folder no" "$calls/$writer.writes" ||
      fail "writes: a write in $folder was not refused: $(grep -F "$folder " "$calls/$writer.writes")"
  done
fi

say "enabled, the unit starts at the next boot"
# The second key fails when the test makes a file "release": its run's other two encoders would
# run for ten minutes.
fail_key=fail-hold-exit=1
config a-sleep=600 "$fail_key" b-sleep=600
ct systemctl enable multistream 2>/dev/null
poweroff
[ -z "$(encoders)" ] || fail "the unit ran before the boot: $(encoders | tr '\n' ';')"
boot 2
until_true 20 at_least 3 n_encoders 1 ||
  die "boot: the enabled unit has not started three encoders within 20 s of the boot ($(unit_state)): $(encoders | tr '\n' ';')"

say "a key fails"
ct systemd-run --quiet --unit=unrelated-ffmpeg -p User="$user" -p WorkingDirectory="$dir" \
  /usr/local/bin/ffmpeg rtmp://127.0.0.1:1935/other/apart
until_true 10 some apart_pid || die "the encoder started apart did not start"
apart=$(apart_pid)
failing=$(failing_pid)
[ -n "$failing" ] || die "no encoder for the key $fail_key: $(encoders | tr '\n' ';')"
touch "$root$dir/release"
until_true 10 test -e "$calls/$failing.end" || die "the failing encoder did not end"
rm "$root$dir/release"
failed_at=$(cut -d' ' -f1 "$calls/$failing.end")
until_true $((restart_us / 1000000 + 30)) at_least 3 n_encoders 2 ||
  die "no second run of three encoders within RestartSec and 30 s: unit $(unit_state), encoders $(encoders | tr '\n' ';')"

# The key masked as the program masks it: all but its last four characters.
label=$(printf "%$((${#fail_key} - 4))s" "" | tr ' ' '*')${fail_key: -4}
line="FFmpeg error for stream key $label: exit status 1"
until_true 10 journal_has "$line" ||
  fail "the journal of the unit lacks \"$line\": $(journal | tail -n 20)"
if grep -qF "$fail_key" <<<"$(journal)"; then fail "the journal shows the key"; fi

next=$(encoders | awk -v p="$(runs | sed -n 2p)" '$2 == p { print $3; exit }')
gap_ms=$(awk -v a="$failed_at" -v b="$next" 'BEGIN { printf "%d", (b - a) * 1000 }')
say "the next run started $gap_ms ms after the failure (RestartSec $((restart_us / 1000)) ms)"
[ "$gap_ms" -ge $((restart_us / 1000)) ] && [ "$gap_ms" -le $((restart_us / 1000 + 5000)) ] ||
  fail "the next run started $gap_ms ms after the failure, not within 5 s after RestartSec"
# Each encoder of the next run saw the one started apart alive, and none of the failed run.
first_run_ended_first "" failed
for p in $(run_pids 2); do
  seen=$(seen_alive "$p")
  [[ "$seen" == *" $apart "* ]] ||
    fail "the encoder started apart ($apart) was not seen alive when encoder $p started:$seen"
done
[ "$(unit_prop NRestarts)" = 1 ] || fail "NRestarts is $(unit_prop NRestarts) after one failure, not 1"

say "systemctl stop"
program=$(unit_prop MainPID)
ct systemctl stop multistream
[ "$(unit_prop ActiveState)" = inactive ] || fail "stop: the unit is $(unit_prop ActiveState)"
left=$(for p in $program $(run_pids 1) $(run_pids 2); do if alive "$p"; then echo "$p"; fi; done)
[ -z "$left" ] || fail "stop: the program or encoders still alive: ${left//$'\n'/, }"
left=$(ct ps -e -o unit=,pid=,comm= | awk '$1 == "multistream.service" { print $2, $3 }')
[ -z "$left" ] || fail "stop: processes left in the unit: ${left//$'\n'/, }"
alive "$apart" || fail "the encoder started apart did not outlive the unit's restart and stop"
[ "$(ct pgrep -x ffmpeg | tr '\n' ' ')" = "$apart " ] ||
  fail "stop: ffmpeg processes alive: $(ct pgrep -x ffmpeg | tr '\n' ' '), only $apart expected"

# An encoder that never reports (the stand-in never does), with stall_seconds: the run ends with
# the stall line, and systemd ends the stuck encoder before it starts the next run.
stall_case() {
  say "a stuck encoder"
  local stuck=stuck-hold-wxyz label line p seen left
  config "$stuck" other-sleep=600
  echo "stall_seconds: 2" >>"$root$dir/config.yaml"
  ct systemctl start multistream
  until_true $((restart_us / 1000000 + 30)) at_least 2 n_encoders 2 || {
    fail "stall: no second run within RestartSec and 30 s: unit $(unit_state), encoders $(encoders | tr '\n' ';')"
    return
  }
  label=$(printf "%$((${#stuck} - 4))s" "" | tr ' ' '*')${stuck: -4}
  line="FFmpeg stalled for stream key $label: no progress for 2 s (no report since it started)"
  until_true 10 journal_has "$line" ||
    fail "stall: the journal of the unit lacks \"$line\": $(journal | tail -n 5)"
  first_run_ended_first "stall: " stuck
  ct systemctl stop multistream
}
stall_case

# starts_of KEY: how many encoders were started for KEY.
starts_of() { encoders | awk -v k="$1" '$5 == k' | wc -l; }

# With restart_streams, a killed encoder is started again by the program itself: the same main
# process, no restart of the unit, and the other key's encoder untouched.
restart_case() {
  say "a killed encoder comes back alone"
  local victim=again-sleep=600 other label line main victim_pid other_pid back_pid
  config other-sleep=600 "$victim"
  echo "restart_streams: true" >>"$root$dir/config.yaml"
  # The earlier cases' restarts counted out, so that this run's NRestarts starts at 0.
  ct systemctl reset-failed multistream 2>/dev/null || true
  ct systemctl start multistream
  until_true 20 at_least 2 n_encoders 1 || {
    fail "restart: the unit has not started two encoders within 20 s ($(unit_state)): $(encoders | tr '\n' ';')"
    return
  }
  main=$(unit_prop MainPID)
  victim_pid=$(encoders | awk -v k="$victim" '$5 == k { print $1 }')
  other_pid=$(encoders | awk '$5 == "other-sleep=600" { print $1 }')
  [ "$(unit_prop NRestarts)" = 0 ] || fail "restart: NRestarts is $(unit_prop NRestarts) at the start"
  ct kill -KILL "$victim_pid"
  # The first wait, 1 s, and 5 s more.
  until_true 6 is 2 starts_of "$victim" || {
    fail "restart: $victim did not start again within 6 s: unit $(unit_state), encoders $(encoders | tr '\n' ';')"
    ct systemctl stop multistream
    return
  }
  back_pid=$(encoders | awk -v k="$victim" '$5 == k { p = $1 } END { print p }')
  [ "$(encoders | awk '{ print $2 }' | sort -u)" = "$main" ] ||
    fail "restart: an encoder's parent is not the unit's first main process $main: $(encoders | tr '\n' ';')"
  [ "$(unit_prop MainPID)" = "$main" ] ||
    fail "restart: the unit's main PID changed from $main to $(unit_prop MainPID)"
  [ "$(unit_prop NRestarts)" = 0 ] || fail "restart: NRestarts is $(unit_prop NRestarts), not 0"
  alive "$other_pid" || fail "restart: the other key's encoder $other_pid did not live on"
  alive "$back_pid" || fail "restart: the new encoder $back_pid is not running"
  [ "$(n_encoders 1)" = 3 ] || fail "restart: not three encoders in all: $(encoders | tr '\n' ';')"
  label=$(printf "%$((${#victim} - 4))s" "" | tr ' ' '*')${victim: -4}
  line="FFmpeg error for stream key $label: signal: SIGKILL (Killed); starting it again in 1 s"
  until_true 10 journal_has "$line" ||
    fail "restart: the journal of the unit lacks \"$line\": $(journal | tail -n 5)"
  ct systemctl stop multistream
}
restart_case
# systemctl reload, with and without reload: true.
reload_case() {
  say "systemctl reload"
  local first=first-key-aaaa second=second-key-bbbb main restarts p1 line
  config "$first"
  echo "reload: true" >>"$root$dir/config.yaml"
  ct systemctl start multistream
  until_true 20 at_least 1 n_encoders 1 || { fail "reload: no encoder started"; return; }
  main=$(unit_prop MainPID)
  restarts=$(unit_prop NRestarts)
  p1=$(run_pids 1)
  # Saved as an editor does, then the reload asked for at once: whichever of the two comes
  # first adds the key, the other finds nothing new.
  {
    printf 'server: rtmp://127.0.0.1:1935/live\nstreamkeys:\n  - %s\n  - %s\n' "$first" "$second"
    printf 'video_file_path: loop.mp4\nprogress_port: 0\nprint_report: false\nreload: true\n'
  } >"$root$dir/.config.yaml.new"
  chown --reference="$root$dir/config.yaml" "$root$dir/.config.yaml.new"
  mv "$root$dir/.config.yaml.new" "$root$dir/config.yaml"
  ct systemctl reload multistream || fail "reload: systemctl reload failed"
  until_true 20 at_least 2 n_encoders 1 ||
    fail "reload: the added key's encoder did not start: $(encoders | tr '\n' ';'), journal: $(journal | tail -n 3)"
  line="Reloaded config.yaml: 1 added (***********bbbb), 0 removed, 0 restarted, 1 kept"
  until_true 10 journal_has "$line" || fail "reload: the journal lacks \"$line\": $(journal | tail -n 3)"
  # A reload asked for with nothing saved is taken all the same: the signal, not the watch.
  ct systemctl reload multistream || fail "reload: the second systemctl reload failed"
  line="Reloaded config.yaml: 0 added, 0 removed, 0 restarted, 2 kept"
  until_true 10 journal_has "$line" || fail "reload: the journal lacks \"$line\": $(journal | tail -n 3)"
  [ "$(unit_prop MainPID)" = "$main" ] || fail "reload: MainPID was $main, now $(unit_prop MainPID)"
  # The unit's count of restarts over this boot, which the cases before have raised.
  [ "$(unit_prop NRestarts)" = "$restarts" ] ||
    fail "reload: NRestarts went from $restarts to $(unit_prop NRestarts)"
  [ "$(run_pids 1 | head -n1)" = "$p1" ] && alive "$p1" ||
    fail "reload: the first key's encoder $p1 did not run on: $(encoders | tr '\n' ';')"
  [ "$(n_encoders 1)" = 2 ] || fail "reload: $(n_encoders 1) encoders, not 2"
  ct systemctl stop multistream

  config "$first"
  ct systemctl start multistream
  until_true 20 at_least 1 n_encoders 1 || { fail "reload off: no encoder started"; return; }
  main=$(unit_prop MainPID)
  ct systemctl reload multistream || fail "reload off: systemctl reload failed"
  line="Not reloaded: config.yaml is read again only with reload: true, which takes effect at the next start"
  until_true 10 journal_has "$line" || fail "reload off: the journal lacks \"$line\": $(journal | tail -n 3)"
  [ "$(unit_prop MainPID)" = "$main" ] && [ "$(unit_prop ActiveState)" = active ] ||
    fail "reload off: the unit is $(unit_prop ActiveState), MainPID $main then $(unit_prop MainPID)"
  ct systemctl stop multistream
}
reload_case
poweroff

[ "$failures" = 0 ] || { echo "systemd test: $failures failures" >&2; exit 1; }
say "passed"
