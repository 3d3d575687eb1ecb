#!/usr/bin/env bash
# End-to-end test: the built multistream with real ffmpeg encoders against a real nginx-rtmp
# server that this test starts on loopback ports. Run by ctest (label e2e) as
#   e2e_test.sh publish|server-stops|stall MULTISTREAM_BINARY BUILD_DIR [FFMPEG | FFMPEG_EXE STAND_IN_DIR]
# publish: every stream (three; two under Wine) publishes H.264 1280x800 and AAC 48 kHz, the
#   status screen shows the encoders' own figures, reports are written, and the run ends with
#   status 0.
# server-stops: the server goes away mid-run; the program ends with the FFmpeg error line and 1.
# stall: with stall detection and metrics on, a real Prometheus server scrapes the run every
#   second and sees every stream up with its fps; the server's processes are then frozen
#   (SIGSTOP, thawed at the end whatever happens): Prometheus sees the streams go down, and the
#   program ends with the stall line and 1.
# With FFMPEG, the encoders are that ffmpeg (a build without NVENC) behind the stand-in instead of
# the one on PATH. With FFMPEG_EXE and STAND_IN_DIR, MULTISTREAM_BINARY is the Windows program: it runs under Wine
# (in $WINEPREFIX) with STAND_IN_DIR's ffmpeg.exe, the NVENC stand-in, first on its PATH, in
# front of FFMPEG_EXE, the real encoder; two streams instead of three, for the cores' sake.
# restart-kill: with restart_streams on, one encoder is killed (SIGKILL): its key publishes again
#   within the first wait and 5 s, as a new client of the server, while the two others keep their
#   clients throughout; the program then has three encoders again, and the metrics count one
#   restart. After Ctrl-C another is killed: nothing starts it again, and the run ends with its
#   FFmpeg error line and 1. Under Wine the real ffmpeg.exe is ended by TerminateProcess
#   (taskkill /f): the two keys come back and stay as on Linux, with one stand-in and one real
#   encoder each; the Ctrl-C part is Linux's alone.
# restart-stall: with restart_streams on and stall_seconds: 4, one encoder is frozen (SIGSTOP):
#   it is ended and started again alone, the others keep their clients.
# restart-backoff: with restart_streams on, one key's encoder is killed each time it is back: the
#   waits the lines announce double, and the key's dark time on the server grows with them.
# reload: with reload on, config.yaml is saved while two keys publish: a third added by a rename
#   over the file (as editors save) publishes within a few seconds while the first two keep their
#   publishing clients; a broken file changes nothing; a Kubernetes volume's link swap removes one
#   (its publisher leaves, the others keep theirs) and then adds a fourth.
# Each run names the encoder it tested, as its report files give its version.
set -Eeuo pipefail
# A command that fails where no check expected it still says where.
trap 'echo "FAIL: unexpected error (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR

[ $# -ge 3 ] && [ $# -le 5 ] || {
  echo "usage: $0 publish|server-stops|stall|restart-kill|restart-stall|restart-backoff|reload MULTISTREAM_BINARY BUILD_DIR [FFMPEG | FFMPEG_EXE STAND_IN_DIR]" >&2
  exit 2
}
case_name=$1
bin=$(readlink -f "$2")
build_dir=$(readlink -f "$3")
windows=0
real_ffmpeg=""
if [ $# -eq 4 ]; then
  real_ffmpeg=$4
  [ -x "$real_ffmpeg" ] || {
    echo "FAIL ($case_name): no ffmpeg at $real_ffmpeg (scripts/build-ffmpeg linux builds it)" >&2
    exit 1
  }
fi
if [ $# -eq 5 ]; then
  windows=1
  real_ffmpeg_exe=$4
  stand_in_dir=$5
  [ -f "$real_ffmpeg_exe" ] || {
    echo "FAIL ($case_name): no real ffmpeg.exe at $real_ffmpeg_exe" \
      "(scripts/build-windows-ffmpeg builds it)" >&2
    exit 1
  }
  [ -f "$stand_in_dir/ffmpeg.exe" ] || {
    echo "FAIL ($case_name): no stand-in ffmpeg.exe in $stand_in_dir" >&2
    exit 1
  }
  export WINEPREFIX=${WINEPREFIX:-$build_dir/wine} WINEDEBUG=${WINEDEBUG:--all}
fi
source "$(dirname "$0")/lib.sh"

# The stall case's window: longer than the ten seconds after which a stream shows as down, so
# that Prometheus sees it down before the run ends.
stall_seconds=15

# The restart-stall case's window: short, as a frozen encoder is found at once, and past the
# gaps of a busy machine's healthy encoder.
restart_stall_seconds=10
# The first wait before a stream starts again (Backoff::kFirst), and what the test allows on top
# of it for a new encoder to publish.
first_wait=1
comeback_slack=5

# Encoder run time for the publish case: long enough for several progress blocks and for the
# server's byte counts to grow between two looks, short enough to keep the test near a minute.
publish_seconds=20

# One key has a query suffix, as some services hand out; the server sees the part before "?".
keys=("e2e-alpha-4f9c1e27" "e2e-bravo-8d20b6a3?token=q7Zr" "e2e-charlie-c5e1f08b")
# Under Wine each encoder costs more CPU (and two cores are shared): two streams keep real time.
# The reload case starts with two and saves the others in; under Wine with one, for the cores'
# sake: a second is saved in, the first out.
added_keys=("e2e-delta-19be7c40" "e2e-echo-6a0d93f1")
[ "$case_name" = reload ] && keys=("${keys[0]}" "${keys[2]}")
[ "$case_name" = reload ] && [ "$windows" = 1 ] && keys=("${keys[0]}")
[ "$windows" = 1 ] && keys=("${keys[@]:0:2}")
nkeys=${#keys[@]}
# How long the streams may take to start: Wine starts each process more slowly.
start_limit=$((windows ? 40 : 20))

# keyLabel: the part before the first "?", all but its last four characters as "*".
label_of() {
  local part=${1%%\?*} stars
  if [ ${#part} -le 4 ]; then
    stars=${part//?/*}
    echo "$stars"
  else
    stars=${part:0:${#part}-4}
    echo "${stars//?/*}${part: -4}"
  fi
}

work=$(mktemp -d "${TMPDIR:-/tmp}/multistream-e2e.XXXXXX")
run=$work/run
mkdir -p "$run"
ms_pid=""
shell_pid=""
encoders=()
frozen=()
ok=0

cleanup() {
  set +e
  # A frozen server cannot end; nor can the encoders blocked writing to it.
  [ ${#frozen[@]} -gt 0 ] && kill -CONT "${frozen[@]}" 2>/dev/null
  [ -s "$work/prometheus/pid" ] && stop_prometheus "$work/prometheus"
  [ -n "$ms_pid" ] && kill -0 "$ms_pid" 2>/dev/null && kill -KILL "$ms_pid" 2>/dev/null
  # Encoders outlive a program that failed; they run in process groups of their own.
  [ ${#encoders[@]} -gt 0 ] && stop_encoders "${encoders[@]}"
  # Windows encoders are Wine's to end: whatever still runs in this test's prefix.
  if [ "$windows" = 1 ]; then
    timeout 20 wineserver -w 2>/dev/null || wineserver -k 2>/dev/null
  fi
  "$rtmp_server" stop "$work/server" >/dev/null 2>&1
  [ -n "$shell_pid" ] && wait "$shell_pid" 2>/dev/null
  if [ "$ok" = 1 ]; then
    rm -rf "$work"
  else
    echo "e2e: files of the failed run kept in $work" >&2
  fi
}
trap cleanup EXIT

# The version line of the encoder that ran, from the first report file ("" before there is one).
encoder_version() {
  local f
  for f in "$run"/ffmpeg-*.log; do
    [ -f "$f" ] && { grep -a -m1 '^ffmpeg version' "$f" || true; return; }
  done
}

fail() {
  echo "FAIL ($case_name): $*" >&2
  echo "e2e: encoder: $(encoder_version)" >&2
  for f in "$run/stderr" "$run/stdout"; do
    [ -s "$f" ] && { echo "--- last lines of $f:" >&2; tail -c 2000 "$f" | cat -v >&2; echo >&2; }
  done
  [ -s "$work/server/error.log" ] && { echo "--- $work/server/error.log:" >&2; tail -20 "$work/server/error.log" >&2; }
  exit 1
}

# Adds the pids of the encoders running now to those that cleanup ends.
note_encoders() {
  local pid known
  [ "$windows" = 1 ] && return 0
  for pid in $(encoder_pids "$ms_pid"); do
    for known in "${encoders[@]}"; do [ "$known" = "$pid" ] && continue 2; done
    encoders+=("$pid")
  done
}

ms_running() { kill -0 "$ms_pid" 2>/dev/null; }

# Seconds in bash's "times" notation, "1m2.345s", as a decimal number.
seconds_of() { awk -v t="$1" 'BEGIN { split(t, a, /[ms]/); printf "%.3f", a[1] * 60 + a[2] }'; }

# --- the real peers ------------------------------------------------------------------------
"$rtmp_server" start "$work/server" >/dev/null || fail "expected the RTMP server to start"
rtmp_url=$(<"$work/server/rtmp_url")
stat_url=$(<"$work/server/stat_url")
# This run's encoders publish to this server's port alone: the restart cases record pids that
# end, and the machine may give those to other runs' encoders.
encoder_mark=$rtmp_url/

case $case_name in restart-kill | restart-stall) metrics_port=$(free_port) ;; esac
if [ "$case_name" = stall ]; then
  metrics_port=$(free_port)
  start_prometheus "$work/prometheus" "127.0.0.1:$metrics_port" ||
    fail "expected a Prometheus server to start"
  prom_url=$(<"$work/prometheus/url")
fi

sample=$build_dir/e2e/sample.mp4
# A Windows user's path: drive letter, backslashes, and a space, which the command line must keep.
[ "$windows" = 1 ] && sample="$build_dir/e2e/sample video.mp4"
make_sample_video "$sample" || fail "expected ffmpeg to make the sample video $sample"
video_path=$sample
[ "$windows" = 1 ] && video_path=$(winepath -w "$sample" 2>/dev/null)

# The wrapper is always on the encoders' PATH for its duration limit; it swaps the encoder only
# where NVENC cannot encode.
encoder_path=$cpu_wrapper_dir:$PATH
if [ "$windows" = 1 ]; then
  # The real ffmpeg.exe is built without NVENC.
  export MULTISTREAM_WRAPPER_MAP=1
  MULTISTREAM_REAL_FFMPEG=$(winepath -w "$real_ffmpeg_exe" 2>/dev/null)
  # Wine puts WINEPATH in front of the Windows PATH.
  WINEPATH=$(winepath -w "$stand_in_dir" 2>/dev/null)
  export MULTISTREAM_REAL_FFMPEG WINEPATH
  # Where each stand-in records its Windows process id and its key's address.
  mkdir -p "$work/pids"
  MULTISTREAM_WRAPPER_PIDS=$(winepath -w "$work/pids" 2>/dev/null)
  export MULTISTREAM_WRAPPER_PIDS
elif [ -n "$real_ffmpeg" ]; then
  # A build of our own, without NVENC.
  export MULTISTREAM_WRAPPER_MAP=1 MULTISTREAM_REAL_FFMPEG=$real_ffmpeg
elif ! nvenc_works; then
  echo "e2e: h264_nvenc cannot encode here; the encoders run through the libx264 wrapper"
  export MULTISTREAM_WRAPPER_MAP=1
else
  export MULTISTREAM_WRAPPER_MAP=0
fi

{
  echo "server: \"$rtmp_url\""
  echo "streamkeys:"
  for k in "${keys[@]}"; do echo "  - \"$k\""; done
  # Single quotes: YAML reads no escapes in them, and a Windows path is full of backslashes.
  echo "video_file_path: '${video_path//\'/\'\'}'"
  # The program picks a free port and tells the encoders: none to lose to another process.
  echo "progress_port: 0"
  echo "print_report: true"
  [ "$case_name" = reload ] && echo "reload: true"
  if [ "$case_name" = stall ]; then
    echo "stall_seconds: $stall_seconds"
    echo "metrics_address: '127.0.0.1:$metrics_port'"
  fi
  case $case_name in restart-*) echo "restart_streams: true" ;; esac
  case $case_name in restart-kill | restart-stall) echo "metrics_address: '127.0.0.1:$metrics_port'" ;; esac
  [ "$case_name" = restart-stall ] && echo "stall_seconds: $restart_stall_seconds"
} >"$run/config.yaml"

if [ "$case_name" = publish ]; then
  export MULTISTREAM_WRAPPER_SECONDS=$publish_seconds
elif [ "$case_name" = stall ] || [[ "$case_name" = restart-* ]] || [ "$case_name" = reload ]; then
  export MULTISTREAM_WRAPPER_SECONDS=120
else
  # Only a bound in case the encoders survive the server's end; the test fails on it then.
  export MULTISTREAM_WRAPPER_SECONDS=60
fi

# The subshell is the program's parent: once it has waited, "times" gives the CPU time of the
# program and of every encoder it waited for, the overhead figure below.
(
  cd "$run"
  if [ "$windows" = 1 ]; then
    wine "$bin" >stdout 2>stderr && rc=0 || rc=$?
  else
    PATH=$encoder_path "$bin" >stdout 2>stderr && rc=0 || rc=$?
  fi
  times >times
  echo "$rc" >status
) &
shell_pid=$!
for _ in $(seq 1 50); do
  # Under Wine the subshell's child is the wine process that becomes multistream.exe.
  if [ "$windows" = 1 ]; then
    ms_pid=$(pgrep -P "$shell_pid" | head -n1 || true)
  else
    ms_pid=$(pgrep -P "$shell_pid" -x multistream || true)
  fi
  [ -n "$ms_pid" ] && break
  sleep 0.1
done
[ -n "$ms_pid" ] || fail "expected multistream to start; status file: $(cat "$run/status" 2>/dev/null)"

# Waits until the server lists every stream as publishing, with its media described; leaves the
# statistics in $1.
wait_for_publishing() {
  local out=$1 i n
  for i in $(seq 1 $((start_limit * 10))); do
    note_encoders
    if ! ms_running; then
      wait "$shell_pid" || true
      fail "expected multistream to keep running while the streams start; it ended with" \
        "status $(cat "$run/status" 2>/dev/null) and stderr: $(cat "$run/stderr")"
    fi
    if read_stat "$stat_url" >"$out" 2>/dev/null; then
      n=$(stat_value "$out" "count(//application[name='live']/live/stream[publishing and meta/video/width])")
      [ "$n" = "$nkeys" ] && return 0
    fi
    sleep 0.1
  done
  fail "expected $nkeys streams publishing within $start_limit s; the server listed" \
    "${n:-none}: $(cat "$out")"
}

# Bytes the server has received on the stream named $2, from the statistics in $1.
bytes_in() { stat_value "$1" "//live/stream[name='$2']/bytes_in"; }

check_stream_media() {
  local xml=$1 key name s field want got
  for key in "${keys[@]}"; do
    name=${key%%\?*}
    s="//application[name='live']/live/stream[name='$name']"
    for field in "count($s/publishing)=1" "$s/meta/video/codec=H264" "$s/meta/video/width=1280" \
      "$s/meta/video/height=800" "$s/meta/audio/codec=AAC" "$s/meta/audio/sample_rate=48000"; do
      want=${field##*=}
      got=$(stat_value "$xml" "${field%=*}")
      [ "$got" = "$want" ] ||
        fail "expected ${field%=*} to be \"$want\" for stream $name; the server has \"$got\""
    done
  done
  got=$(stat_value "$xml" "count(//live/stream)")
  [ "$got" = "$nkeys" ] || fail "expected exactly $nkeys streams on the server, saw $got"
}

# The whole key, and even its part before "?", must not reach the program's output.
check_no_key_shown() {
  local key f
  for key in "${keys[@]}"; do
    for f in stdout stderr; do
      if grep -qF -- "${key%%\?*}" "$run/$f"; then
        fail "expected the key \"$key\" to appear nowhere in the program's $f; it does"
      fi
    done
  done
  grep -qF "token=q7Zr" "$run/stdout" "$run/stderr" && fail "expected the key's query suffix to appear nowhere in the program's output" || true
}

# The id of the client publishing the stream named $2 in the statistics in $1 ("" while none
# does): the server's session, which a new encoder's publish makes anew.
publisher_of() {
  stat_value "$1" "//application[name='live']/live/stream[name='$2']/client[publishing]/id"
}

# The pid of the running encoder that publishes key $1 ("" when none does).
encoder_of() {
  local pid
  for pid in $(encoder_pids "$ms_pid"); do
    if tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF -- "$rtmp_url/$1"; then
      echo "$pid"
      return
    fi
  done
}

# The Windows id of the real encoder that publishes key $1 under Wine, from the newest of the
# stand-ins' records ("" when none has).
real_encoder_of() {
  local f
  for f in $(ls -t "$work/pids"/*.out 2>/dev/null); do
    if [ "$(head -n1 "$f")" = "$rtmp_url/$1" ]; then
      sed -n 2p "$f"
      return
    fi
  done
}

# Under Wine: the stand-ins and the real encoders of this run that run now, as "N REAL". Wine
# shows a Windows program's command line as its process's: the stand-in's still has the NVENC
# codec that it maps to libx264 for the real one.
wine_encoders() {
  local p cmd n=0 real=0
  for p in $(pgrep -f -- "$encoder_mark" || true); do
    cmd=$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null) || continue
    case $cmd in
      *" -c:v h264_nvenc "*) n=$((n + 1)) ;;
      *" -c:v libx264 "*) real=$((real + 1)) ;;
    esac
  done
  echo "$n $real"
}

now_s() { date +%s.%N; }
# Seconds since boot now, and at the start of process $1, as the kernel counts them.
boot_seconds() { cut -d' ' -f1 /proc/uptime; }
started_boot() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print $20 / hz }' "/proc/$1/stat"
}
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

# Records every key's publishing client now into the array `clients`, from the statistics in $1.
declare -A clients=()
note_clients() {
  local key
  for key in "${keys[@]}"; do clients[$key]=$(publisher_of "$1" "${key%%\?*}"); done
}

# Polls the server until key $1 publishes as a client other than $2, within $3 seconds, while
# every other key keeps the client noted in `clients` in each look. Sets `back_after` to the
# seconds from $4 (a time of now_s) to the first look that saw the new client.
wait_for_comeback() {
  local key=$1 old=$2 limit=$3 since=$4 xml=$work/comeback.xml other got
  back_after=""
  while awk -v a="$since" -v b="$(now_s)" -v l="$limit" 'BEGIN { exit !(b - a < l) }'; do
    note_encoders
    ms_running || fail "expected multistream to keep running while $(label_of "$key") comes back; stderr: $(cat "$run/stderr")"
    if read_stat "$stat_url" >"$xml" 2>/dev/null; then
      for other in "${keys[@]}"; do
        [ "$other" = "$key" ] && continue
        got=$(publisher_of "$xml" "${other%%\?*}")
        [ "$got" = "${clients[$other]}" ] ||
          fail "expected ${other%%\?*} to keep its publishing client ${clients[$other]} while" \
            "${key%%\?*} came back; the server has \"$got\""
      done
      got=$(publisher_of "$xml" "${key%%\?*}")
      if [ -n "$got" ] && [ "$got" != "$old" ]; then
        back_after=$(elapsed "$since" "$(now_s)")
        clients[$key]=$got
        return 0
      fi
    fi
    sleep 0.1
  done
  fail "expected ${key%%\?*} to publish again as a new client within $limit s; the server has" \
    "\"$(publisher_of "$xml" "${key%%\?*}")\" (was $old); stderr: $(cat "$run/stderr")"
}

# The restart lines of stderr for the key labelled $1 with reason pattern $2 (an ERE), one a line.
restart_lines() {
  local label=${1//\*/\\*}
  grep -E "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} FFmpeg (error|stalled|ended) for stream key $label: $2; starting it again in [0-9]+ s$" \
    "$run/stderr" || true
}

wait_for_end() {
  local limit=$1 i
  for i in $(seq 1 $((limit * 10))); do
    note_encoders
    ms_running || break
    sleep 0.1
  done
  ms_running && fail "expected multistream to end within $limit s; it still runs"
  wait "$shell_pid" || true
  shell_pid=""
}

if [ "$case_name" = publish ]; then
  wait_for_publishing "$work/stat1.xml"
  check_stream_media "$work/stat1.xml"
  sleep 3
  read_stat "$stat_url" >"$work/stat2.xml" || fail "expected the server's statistics at $stat_url"
  for key in "${keys[@]}"; do
    name=${key%%\?*}
    b1=$(bytes_in "$work/stat1.xml" "$name")
    b2=$(bytes_in "$work/stat2.xml" "$name")
    [ -n "$b2" ] && [ "$b2" -gt "${b1:-0}" ] ||
      fail "expected the bytes received on $name to grow over 3 s; saw $b1 then $b2"
  done

  # Track the program's own CPU time until it ends; the encoders' is the rest of the total.
  ms_cpu_ticks=0
  while ms_running; do
    t=$(awk '{ print $14 + $15 }' "/proc/$ms_pid/stat" 2>/dev/null) && ms_cpu_ticks=$t
    note_encoders
    sleep 0.2
  done
  wait_for_end $((publish_seconds + 30))

  status=$(cat "$run/status")
  [ "$status" = 0 ] || fail "expected exit status 0 after the encoders' time limit, saw $status"
  [ ! -s "$run/stderr" ] || fail "expected nothing on stderr, saw: $(cat "$run/stderr")"

  # The last drawing: the text after the last clear sequence, colour codes removed.
  last_screen=$(awk 'BEGIN { RS = "\033\\[H\033\\[2J" } NF { s = $0 } END { printf "%s", s }' \
    "$run/stdout" | sed 's/\x1b\[[0-9;]*m//g')
  [ -n "$last_screen" ] || fail "expected a status screen on stdout; the program drew none"
  mapfile -t lines <<<"$last_screen"
  [ ${#lines[@]} -eq "$nkeys" ] ||
    fail "expected the last status screen to have $nkeys lines, saw ${#lines[@]}: $last_screen"
  for i in "${!keys[@]}"; do
    label=$(label_of "${keys[$i]}")
    line=${lines[$i]}
    re="^(.*): fps: (.*), bitrate: (.*), speed: (.*)$"
    [[ "$line" =~ $re ]] || fail "expected line $((i + 1)) as \"LABEL: fps: F, bitrate: B, speed: S\", saw \"$line\""
    [ "${BASH_REMATCH[1]}" = "$label" ] ||
      fail "expected line $((i + 1)) to be for $label, saw \"$line\""
    fps=${BASH_REMATCH[2]}
    bitrate=${BASH_REMATCH[3]}
    speed=${BASH_REMATCH[4]}
    [[ "$fps" =~ ^\ *[0-9]+(\.[0-9]+)?$ && "$bitrate" =~ ^\ *[0-9]+\.[0-9]kbits/s$ &&
      "$speed" =~ ^\ *[0-9.e+]+x$ ]] ||
      fail "expected ffmpeg's figures on line $((i + 1)) (fps as 29.97, bitrate as 8000.0kbits/s," \
        "speed as 1x), saw \"$line\""

    # The report of stream N (reports are named by position) holds ffmpeg's own stats lines;
    # each progress block is printed with one of them, so the figures shown must be there.
    reports=("$run"/ffmpeg-*-stream$((i + 1)).log)
    [ ${#reports[@]} -eq 1 ] && [ -s "${reports[0]}" ] ||
      fail "expected one report file ffmpeg-*-stream$((i + 1)).log in the working folder, saw: $(ls "$run")"
    grep -qF -- "to '$rtmp_url/${keys[$i]}'" "${reports[0]}" ||
      fail "expected ${reports[0]} to be the encoder that published to $rtmp_url/${keys[$i]}"
    match=$(tr '\r' '\n' <"${reports[0]}" | grep -F -- "bitrate=$bitrate speed=$speed" |
      awk -v f="$fps" '{ if (match($0, /fps= *[0-9.]+/)) { v = substr($0, RSTART + 4) + 0;
        if (v - f <= 1 && f - v <= 1) { print; exit } } }' || true)
    [ -n "$match" ] ||
      fail "expected the figures of line $((i + 1)) (fps $fps, bitrate $bitrate, speed $speed) among" \
        "the encoder's own in ${reports[0]}; its last: $(tr '\r' '\n' <"${reports[0]}" | grep 'speed=' | tail -1)"
  done
  check_no_key_shown

  # Whether the encoders kept real time: each one's last speed figure. Informational.
  speeds=""
  for f in "$run"/ffmpeg-*-stream*.log; do
    speeds+=" $(tr '\r' '\n' <"$f" | grep -o 'speed= *[0-9.]*x' | tail -n1 | tr -d ' ')"
  done
  echo "e2e: the encoders' last figures:$speeds"

  # Our overhead: the program's CPU time against its encoders'. Informational, not a check, and
  # only where the encoders are the program's own child processes.
  if [ "$windows" = 0 ]; then
    total=$(sed -n 2p "$run/times")
    total_s=$(awk -v u="$(seconds_of "${total% *}")" -v s="$(seconds_of "${total#* }")" 'BEGIN { print u + s }')
    ms_s=$(awk -v t="$ms_cpu_ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }')
    awk -v t="$total_s" -v m="$ms_s" 'BEGIN { e = t - m;
      printf "e2e: CPU time over the run: multistream %.2f s, encoders %.2f s: overhead %.2f %%\n",
        m, e, (e > 0 ? 100 * m / e : 0) }'
  fi
elif [ "$case_name" = stall ]; then
  wait_for_publishing "$work/stat1.xml"
  curl -fsS --max-time 5 "http://127.0.0.1:$metrics_port/metrics" >"$work/metrics.txt" ||
    fail "expected the metrics at 127.0.0.1:$metrics_port"
  promtool check metrics <"$work/metrics.txt" >"$work/promtool.txt" 2>&1 ||
    fail "expected promtool check metrics to pass; it says: $(cat "$work/promtool.txt")"
  for key in "${keys[@]}"; do
    grep -qF -- "${key%%\?*}" "$work/metrics.txt" && fail "expected no key in the metrics; $key is"
  done
  # Every stream up with its fps, as the Prometheus server scraped them.
  want=""
  for i in $(seq 1 "$nkeys"); do want+="$i 1"$'\n'; done
  for _ in $(seq 1 300); do
    up=$(prom_query "$prom_url" 'multistream_stream_up' || true)
    fps=$(prom_query "$prom_url" 'multistream_stream_fps > 0 and multistream_stream_fps < 100' |
      cut -d' ' -f1 || true)
    [ "$up"$'\n' = "$want" ] && [ "$fps" = "$(seq 1 "$nkeys")" ] && break
    sleep 0.1
  done
  [ "$up"$'\n' = "$want" ] || fail "expected Prometheus to see every stream up; it has: $up"
  [ "$fps" = "$(seq 1 "$nkeys")" ] ||
    fail "expected Prometheus to see every stream's fps; it has: $(prom_query "$prom_url" multistream_stream_fps)"

  server_pid=$(<"$work/server/nginx.pid")
  frozen=("$server_pid" $(pgrep -P "$server_pid"))
  kill -STOP "${frozen[@]}"
  frozen_at=$(date +%s.%N)
  # Reports stop once the encoders' output has filled the sockets to the frozen server, a few
  # seconds on; each stream's window runs from its last report that moved its out_time on, which
  # the metrics show. The first stream to stall ends the run. A scrape shows the state at some
  # time between its start and its answer, and a busy machine spaces the scrapes out, so each
  # time is kept as the bounds it is known within: a change first seen in one scrape happened
  # after the start of the scrape before it (moved_lo) and before this one's answer (moved_hi);
  # the end came after the last look that saw the program running (last_running) and before the
  # look that did not (ended_at).
  declare -A out_time=() moved_lo=() moved_hi=()
  # Before the first scrape every stream was seen moving on, each reporting twice a second: its
  # first value seen is at most a second older than the freeze.
  prev_start=$(awk -v f="$frozen_at" 'BEGIN { printf "%.3f\n", f - 1 }') last_running=$frozen_at
  while running_at=$(date +%s.%N) && ms_running &&
    awk -v a="$frozen_at" -v b="$running_at" -v l="$((stall_seconds + 30))" \
      'BEGIN { exit !(b - a < l) }'; do
    last_running=$running_at
    note_encoders
    start=$(date +%s.%N)
    scraped=$(curl -fsS --max-time 2 "http://127.0.0.1:$metrics_port/metrics" 2>/dev/null |
      grep '^multistream_stream_out_time_seconds' || true)
    answered=$(date +%s.%N)
    while read -r series value; do
      [ -n "$series" ] || continue
      [ "${out_time[$series]:-}" = "$value" ] && continue
      out_time[$series]=$value
      moved_lo[$series]=$prev_start
      moved_hi[$series]=$answered
    done <<<"$scraped"
    # A scrape that failed shows nothing: the next change is bounded by the last that answered.
    [ -n "$scraped" ] && prev_start=$start
    sleep 0.25
  done
  ended_at=$(date +%s.%N)
  wait_for_end 5
  first_lo=$ended_at first_hi=$ended_at
  for series in "${!moved_lo[@]}"; do
    first_lo=$(awk -v a="$first_lo" -v b="${moved_lo[$series]}" 'BEGIN { print (b < a ? b : a) }')
    first_hi=$(awk -v a="$first_hi" -v b="${moved_hi[$series]}" 'BEGIN { print (b < a ? b : a) }')
  done
  # The time from the first stream's last move to the end lies between these two.
  read -r since_freeze least most < <(awk -v f="$frozen_at" -v lo="$first_lo" -v hi="$first_hi" \
    -v r="$last_running" -v e="$ended_at" 'BEGIN { printf "%.1f %.1f %.1f\n", e - f, r - hi, e - lo }')
  echo "e2e: the run ended ${since_freeze} s after the server froze, between ${least} and" \
    "${most} s after the first stream's out_time last moved (stall_seconds: $stall_seconds)"
  awk -v least="$least" -v most="$most" -v n="$stall_seconds" \
    'BEGIN { exit !(most >= n - 0.5 && least <= n + 5) }' ||
    fail "expected the run to end between $stall_seconds and $((stall_seconds + 5)) s after the" \
      "first stream stopped moving on; it ended between $least and $most s after"
  status=$(cat "$run/status")
  [ "$status" = 1 ] || fail "expected exit status 1 once the server froze, saw $status"
  mapfile -t err_lines <"$run/stderr"
  labels=""
  for key in "${keys[@]}"; do labels+="${labels:+|}$(label_of "$key")"; done
  labels=${labels//\*/\\*}
  re="^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} FFmpeg stalled for stream key ($labels): no progress for $stall_seconds s \(out_time [0-9:.]+, last report [0-9]+ s ago\)$"
  [ ${#err_lines[@]} -eq 1 ] && [[ "${err_lines[0]}" =~ $re ]] ||
    fail "expected one line \"YYYY/MM/DD HH:MM:SS FFmpeg stalled for stream key LABEL: no" \
      "progress for $stall_seconds s (...)\" on stderr, saw: $(cat "$run/stderr")"
  echo "e2e: the stall line: ${err_lines[0]#* * }"
  # Before the end, Prometheus saw every stream down.
  for _ in $(seq 1 50); do
    down=$(prom_query "$prom_url" 'min_over_time(multistream_stream_up[5m])' || true)
    [ "$down" = "$(for i in $(seq 1 "$nkeys"); do echo "$i 0"; done)" ] && break
    sleep 0.1
  done
  [ "$down" = "$(for i in $(seq 1 "$nkeys"); do echo "$i 0"; done)" ] ||
    fail "expected Prometheus to have seen every stream down before the end; its lowest: $down"
  check_no_key_shown
elif [ "$case_name" = reload ]; then
  # config.yaml with `reload: true` and these keys, as $1 (a path).
  config_for() {
    local out=$1 k
    shift
    {
      echo "server: \"$rtmp_url\""
      echo "streamkeys:"
      for k in "$@"; do echo "  - \"$k\""; done
      echo "video_file_path: '${video_path//\'/\'\'}'"
      echo "progress_port: 0"
      echo "print_report: true"
      echo "reload: true"
    } >"$out"
  }
  # The server's id of the client publishing the stream of key $2, in the statistics $1.
  publisher() { stat_value "$1" "//live/stream[name='${2%%\?*}']/client[publishing]/id"; }
  # Waits until the keys named publish and no other stream does; leaves the statistics in $1.
  wait_for_streams() {
    local out=$1 end=$((SECONDS + start_limit)) k n
    shift
    while [ "$SECONDS" -lt "$end" ]; do
      note_encoders
      ms_running || fail "expected multistream to keep running through the reloads; stderr: $(cat "$run/stderr")"
      if read_stat "$stat_url" >"$out" 2>/dev/null; then
        n=0
        for k in "$@"; do [ -n "$(publisher "$out" "$k")" ] && n=$((n + 1)); done
        [ "$n" = $# ] && [ "$(stat_value "$out" "count(//live/stream[client/publishing])")" = $# ] &&
          return 0
      fi
      sleep 0.1
    done
    fail "expected exactly the streams of $* publishing within $start_limit s; the server has: $(cat "$out")"
  }
  # The keys $3... have the same publishing clients in the statistics $2 as in $1.
  same_publishers() {
    local before=$1 after=$2 k
    shift 2
    for k in "$@"; do
      [ "$(publisher "$before" "$k")" = "$(publisher "$after" "$k")" ] ||
        fail "expected ${k%%\?*} to keep its publishing client through the reload; it was" \
          "$(publisher "$before" "$k"), now $(publisher "$after" "$k")"
    done
  }
  # Seconds since $1 (date +%s.%N), to a tenth.
  since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
  # Saves config.yaml from Windows: Wine's cmd copies $1 (a file of the test) over it, CRLF line
  # ends and all, as a Windows editor or copy writes it in place.
  save_from_windows() {
    sed 's/$/\r/' "$1" >"$run/new.yaml"
    (cd "$run" && wine cmd /c copy /y new.yaml config.yaml >/dev/null 2>&1) ||
      fail "expected Wine's cmd to copy new.yaml over config.yaml"
  }
  if [ "$windows" = 1 ]; then
    a=${keys[0]} d=${added_keys[0]}
    wait_for_streams "$work/stat1.xml" "$a"
    config_for "$work/added.yaml" "$a" "$d"
    saved=$(date +%s.%N)
    save_from_windows "$work/added.yaml"
    wait_for_streams "$work/stat2.xml" "$a" "$d"
    echo "e2e: a key added by a save from Windows publishes $(since "$saved") s after it"
    same_publishers "$work/stat1.xml" "$work/stat2.xml" "$a"
    config_for "$work/removed.yaml" "$d"
    save_from_windows "$work/removed.yaml"
    # The program ends the removed key's encoder, here its stand-in. Wine 8 does not always end
    # the real encoder in the stand-in's job with it (doc/testing.md): one left so still holds the
    # server's session, and is ended here, once its stand-in is gone.
    until_gone=$((SECONDS + start_limit))
    until read -r n real < <(wine_encoders) && [ "$n" = 1 ]; do
      [ "$SECONDS" -lt "$until_gone" ] ||
        fail "expected the removed key's stand-in to end within $start_limit s; $n stand-ins run"
      sleep 0.1
    done
    if [ "$real" != 1 ]; then
      echo "e2e: the removed key's real encoder outlived its stand-in (Wine's job); ending it"
      for p in $(pgrep -f -- "$rtmp_url/$a" || true); do
        case $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null) in
          *" -c:v libx264 "*) kill -KILL "$p" ;;
        esac
      done
    fi
    # Its session at the server may outlive it under Wine: wineserver holds a copy of every
    # socket beside the process (ss shows both), and has been seen to close it only tens of
    # seconds after the process ended. So the removed key is gone once no process of it is left
    # and the server takes no more bytes from it, or once its session has closed.
    until_left=$((SECONDS + start_limit))
    while :; do
      note_encoders
      if read_stat "$stat_url" >"$work/stat3.xml" 2>/dev/null && [ -n "$(publisher "$work/stat3.xml" "$d")" ]; then
        [ -z "$(publisher "$work/stat3.xml" "$a")" ] && break
        if [ -z "$(pgrep -f -- "$rtmp_url/$a" || true)" ]; then
          before=$(bytes_in "$work/stat3.xml" "${a%%\?*}")
          sleep 2
          read_stat "$stat_url" >"$work/stat3.xml" || fail "expected the server's statistics"
          if [ "$(bytes_in "$work/stat3.xml" "${a%%\?*}")" = "$before" ]; then
            echo "e2e: the removed key's encoder is gone and sends nothing; Wine keeps its session open"
            break
          fi
        fi
      fi
      [ "$SECONDS" -lt "$until_left" ] ||
        fail "expected the removed key's encoder gone within $start_limit s; the server has: $(cat "$work/stat3.xml")"
      sleep 0.1
    done
    same_publishers "$work/stat2.xml" "$work/stat3.xml" "$d"
    want="Reloaded config.yaml: 1 added ($(label_of "$d")), 0 removed, 0 restarted, 1 kept
Reloaded config.yaml: 0 added, 1 removed ($(label_of "$a")), 0 restarted, 1 kept"
    got=$(tr -d '\r' <"$run/stderr" | sed -E 's|^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ||')
    [ "$got" = "$want" ] || fail "expected these lines on stderr:"$'\n'"$want"$'\n'"saw:"$'\n'"$got"
    keys+=("$d")
    check_no_key_shown
    ok=1
    echo "e2e $case_name: passed"
    exit 0
  fi
  a=${keys[0]} c=${keys[1]} d=${added_keys[0]} e=${added_keys[1]}
  wait_for_streams "$work/stat1.xml" "$a" "$c"
  sleep 2

  # An editor's save: a new file renamed over the old one.
  config_for "$run/.config.yaml.new" "$a" "$c" "$d"
  saved=$(date +%s.%N)
  mv -f "$run/.config.yaml.new" "$run/config.yaml"
  wait_for_streams "$work/stat2.xml" "$a" "$c" "$d"
  echo "e2e: a key added by a save publishes $(since "$saved") s after it"
  same_publishers "$work/stat1.xml" "$work/stat2.xml" "$a" "$c"

  # A file cut short, written in place: refused, and every stream goes on.
  printf 'server: "%s"\nstreamkeys: ["%s",\n' "$rtmp_url" "$a" >"$run/config.yaml"
  until_refused=$((SECONDS + 10))
  until grep -q 'Error reading config file' "$run/stderr"; do
    [ "$SECONDS" -lt "$until_refused" ] || fail "expected the refusal line on stderr; it has: $(cat "$run/stderr")"
    sleep 0.1
  done
  sleep 2
  wait_for_streams "$work/stat3.xml" "$a" "$c" "$d"
  same_publishers "$work/stat2.xml" "$work/stat3.xml" "$a" "$c" "$d"

  # A Kubernetes volume: config.yaml becomes a link into ..data, which links to the update's
  # folder (a rename of the link over the file); the update removes one key.
  mkdir "$run/..2026_01"
  config_for "$run/..2026_01/config.yaml" "$a" "$d"
  ln -s ..2026_01 "$run/..data"
  ln -s ..data/config.yaml "$run/.config.yaml.link"
  saved=$(date +%s.%N)
  mv -Tf "$run/.config.yaml.link" "$run/config.yaml"
  wait_for_streams "$work/stat4.xml" "$a" "$d"
  echo "e2e: a key removed by a save stops publishing $(since "$saved") s after it"
  same_publishers "$work/stat3.xml" "$work/stat4.xml" "$a" "$d"
  # The next update: a new folder, a new link renamed over ..data, the old folder removed.
  mkdir "$run/..2026_02"
  config_for "$run/..2026_02/config.yaml" "$e" "$a" "$d"
  ln -s ..2026_02 "$run/..data_tmp"
  saved=$(date +%s.%N)
  mv -Tf "$run/..data_tmp" "$run/..data"
  rm -rf "$run/..2026_01"
  wait_for_streams "$work/stat5.xml" "$e" "$a" "$d"
  echo "e2e: a key added by a volume's swap publishes $(since "$saved") s after it"
  same_publishers "$work/stat4.xml" "$work/stat5.xml" "$a" "$d"

  # One line per reload, the refusal's with its place, keys masked.
  la=$(label_of "$a") lc=$(label_of "$c") ld=$(label_of "$d") le=$(label_of "$e")
  want="Reloaded config.yaml: 1 added ($ld), 0 removed, 0 restarted, 2 kept
Error reading config file: line 3, column 1: did not find expected node content (while parsing a flow node at line 3, column 1); not reloaded, the run goes on as it was
Reloaded config.yaml: 0 added, 1 removed ($lc), 0 restarted, 2 kept
Reloaded config.yaml: 1 added ($le), 0 removed, 0 restarted, 2 kept"
  got=$(sed -E 's|^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ||' "$run/stderr")
  [ "$got" = "$want" ] || fail "expected these lines on stderr:"$'\n'"$want"$'\n'"saw:"$'\n'"$got"
  [ "$(grep -c . "$run/stderr")" = 4 ] || fail "expected every line timestamped: $(cat "$run/stderr")"
  # Exactly the three encoders of the list run.
  n=$(pgrep -P "$ms_pid" | wc -l)
  [ "$n" = 3 ] || fail "expected 3 encoders after the reloads, saw $n"
  keys+=("${added_keys[@]}")
  check_no_key_shown
elif [ "$case_name" = restart-kill ]; then
  wait_for_publishing "$work/stat1.xml"
  note_clients "$work/stat1.xml"
  victim=${keys[1]}
  # Under Wine the real ffmpeg.exe, what publishes, is ended by TerminateProcess (Wine's
  # taskkill /f), as a user's is: the stand-in before it ends as it does, with its exit code.
  if [ "$windows" = 1 ]; then
    pid=$(real_encoder_of "$victim")
    [ -n "$pid" ] || fail "expected a stand-in's record for $rtmp_url/$victim in $work/pids"
    killed_at=$(now_s)
    wine taskkill /f /pid "$pid" >"$work/taskkill.txt" 2>&1 ||
      fail "expected taskkill /f /pid $pid to end the encoder; it says: $(cat "$work/taskkill.txt")"
  else
    pid=$(encoder_of "$victim")
    [ -n "$pid" ] || fail "expected an encoder publishing to $rtmp_url/$victim"
    killed_at=$(now_s)
    kill -KILL "$pid"
  fi
  wait_for_comeback "$victim" "${clients[$victim]}" $((first_wait + comeback_slack)) "$killed_at"
  echo "e2e: ${victim%%\?*} dark for $back_after s on the server after its encoder was killed;" \
    "the others' clients never changed (0 s dark)"
  # The others a few seconds more: still their clients, and no encoder but the three.
  sleep 3
  read_stat "$stat_url" >"$work/stat2.xml" || fail "expected the server's statistics"
  for key in "${keys[@]}"; do
    got=$(publisher_of "$work/stat2.xml" "${key%%\?*}")
    [ "$got" = "${clients[$key]}" ] ||
      fail "expected ${key%%\?*} to publish as client ${clients[$key]}; the server has \"$got\""
  done
  if [ "$windows" = 1 ]; then
    # One stand-in and one real encoder per key: nothing of the ended one is left. Each real
    # encoder ran in its stand-in's job, which ends it should its stand-in be ended.
    for f in "$work/pids"/*.out; do
      [ "$(sed -n 3p "$f")" = 1 ] ||
        fail "expected every real encoder in its stand-in's job; that of $(basename "$f" .out) was not"
    done
    read -r n real < <(wine_encoders)
    [ "$n $real" = "$nkeys $nkeys" ] ||
      fail "expected exactly $nkeys encoders after the restart, each with its real ffmpeg.exe;" \
        "saw $n stand-ins and $real real encoders"
    # Wine's taskkill /f ends a process with exit code 0 (Windows' gives 1): the encoder
    # "ended", and any end starts it again.
    reason='exit status 0' reason_re='exit status 0' verb=ended
  else
    n=$(encoder_pids "$ms_pid" | wc -l)
    [ "$n" = "$nkeys" ] || fail "expected exactly $nkeys encoders after the restart, saw $n"
    kill -0 "$pid" 2>/dev/null && fail "expected the killed encoder $pid to be gone"
    reason='signal: SIGKILL (Killed)' reason_re='signal: SIGKILL \(Killed\)' verb=error
  fi
  label=$(label_of "$victim")
  mapfile -t lines < <(restart_lines "$label" "$reason_re")
  [ ${#lines[@]} = 1 ] && [ "$(wc -l <"$run/stderr")" = 1 ] &&
    [[ "${lines[0]}" = *"; starting it again in $first_wait s" ]] ||
    fail "expected one line \"... FFmpeg $verb for stream key $label: $reason;" \
      "starting it again in $first_wait s\" on stderr, saw: $(cat "$run/stderr")"
  curl -fsS --max-time 5 "http://127.0.0.1:$metrics_port/metrics" >"$work/metrics.txt" ||
    fail "expected the metrics at 127.0.0.1:$metrics_port"
  got=$(grep '^multistream_stream_restarts_total' "$work/metrics.txt" | sed 's/.*stream="\([0-9]*\)"} /\1 /' | tr '\n' ' ')
  want=""
  for i in $(seq 1 "$nkeys"); do want+="$i $((i == 2)) "; done
  [ "$got" = "$want" ] ||
    fail "expected the metrics to count one restart, of stream 2; they have: $got"

  # After Ctrl-C nothing starts again: the killed encoder's end is the run's failure, as ever.
  # Under Wine the run's console is Wine's own, which no signal of ours reaches: that part is
  # Linux's alone.
  if [ "$windows" = 0 ]; then
    kill -INT "$ms_pid"
    sleep 1
    victim=${keys[0]}
    pid=$(encoder_of "$victim")
    [ -n "$pid" ] || fail "expected an encoder publishing to $rtmp_url/$victim after Ctrl-C"
    kill -KILL "$pid"
    wait_for_end 10
    status=$(cat "$run/status")
    [ "$status" = 1 ] || fail "expected exit status 1 once an encoder was killed after Ctrl-C, saw $status"
    label=$(label_of "$victim")
    re="^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} FFmpeg error for stream key ${label//\*/\\*}: signal: SIGKILL \(Killed\)$"
    [[ "$(tail -n1 "$run/stderr")" =~ $re ]] ||
      fail "expected the last line to be \"... FFmpeg error for stream key $label: signal: SIGKILL" \
        "(Killed)\", with no restart; saw: $(cat "$run/stderr")"
    sleep $((first_wait + comeback_slack))
    read_stat "$stat_url" >"$work/stat3.xml" || fail "expected the server's statistics"
    got=$(publisher_of "$work/stat3.xml" "${victim%%\?*}")
    [ -z "$got" ] || fail "expected nothing to publish ${victim%%\?*} again after Ctrl-C; client $got does"
  fi
  check_no_key_shown
elif [ "$case_name" = restart-stall ]; then
  wait_for_publishing "$work/stat1.xml"
  # Every stream reporting and moving on first: a start slowed by a busy machine is no stall.
  for _ in $(seq 1 300); do
    up=$(curl -fsS --max-time 2 "http://127.0.0.1:$metrics_port/metrics" 2>/dev/null |
      grep -c '^multistream_stream_up{.*} 1$' || true)
    [ "$up" = "$nkeys" ] && break
    sleep 0.1
  done
  [ "$up" = "$nkeys" ] || fail "expected every stream up in the metrics before the freeze; $up are"
  [ -s "$run/stderr" ] && fail "expected nothing on stderr before the freeze, saw: $(cat "$run/stderr")"
  note_clients "$work/stat1.xml"
  victim=${keys[2]}
  pid=$(encoder_of "$victim")
  [ -n "$pid" ] || fail "expected an encoder publishing to $rtmp_url/$victim"
  frozen=("$pid")
  frozen_at=$(now_s)
  kill -STOP "$pid"
  wait_for_comeback "$victim" "${clients[$victim]}" \
    $((restart_stall_seconds + 2 + first_wait + comeback_slack)) "$frozen_at"
  echo "e2e: ${victim%%\?*} back $back_after s after its encoder froze (stall_seconds:" \
    "$restart_stall_seconds); the others' clients never changed"
  [ -e "/proc/$pid" ] && fail "expected the frozen encoder $pid to be ended and reaped; it is still there"
  frozen=()
  label=$(label_of "$victim")
  mapfile -t lines < <(restart_lines "$label" "no progress for $restart_stall_seconds s \(out_time [0-9:.]+, last report [0-9]+ s ago\)")
  [ ${#lines[@]} = 1 ] && [ "$(wc -l <"$run/stderr")" = 1 ] ||
    fail "expected one line \"... FFmpeg stalled for stream key $label: no progress for" \
      "$restart_stall_seconds s (...); starting it again in $first_wait s\" on stderr, saw: $(cat "$run/stderr")"
  sleep 3
  n=$(encoder_pids "$ms_pid" | wc -l)
  [ "$n" = "$nkeys" ] || fail "expected exactly $nkeys encoders after the restart, saw $n"
  check_no_key_shown
elif [ "$case_name" = restart-backoff ]; then
  wait_for_publishing "$work/stat1.xml"
  note_clients "$work/stat1.xml"
  victim=${keys[0]}
  label=$(label_of "$victim")
  darks=() gaps=()
  for round in 1 2 3 4; do
    pid=$(encoder_of "$victim")
    [ -n "$pid" ] || fail "expected an encoder publishing to $rtmp_url/$victim in round $round"
    killed_at=$(now_s)
    killed_boot=$(boot_seconds)
    kill -KILL "$pid"
    # The wait of round N is 2^(N-1) times the first. The new encoder's start time, as the kernel
    # keeps it, shows the wait to the hundredth of a second however slowly this loop looks;
    # its publishing then takes what the machine gives.
    wait_s=$((first_wait * (1 << (round - 1))))
    new_pid=""
    while [ -z "$new_pid" ] || [ "$new_pid" = "$pid" ]; do
      awk -v a="$killed_at" -v b="$(now_s)" -v l="$((wait_s + comeback_slack))" 'BEGIN { exit !(b - a < l) }' ||
        fail "expected a new encoder for ${victim%%\?*} within $((wait_s + comeback_slack)) s of the kill in round $round"
      new_pid=$(encoder_of "$victim")
      sleep 0.05
    done
    gaps+=("$(awk -v s="$(started_boot "$new_pid")" -v k="$killed_boot" 'BEGIN { printf "%.2f", s - k }')")
    wait_for_comeback "$victim" "${clients[$victim]}" $((wait_s + comeback_slack)) "$killed_at"
    darks+=("$back_after")
  done
  echo "e2e: ${victim%%\?*}: new encoder after each kill: ${gaps[*]} s; dark on the server:" \
    "${darks[*]} s"
  mapfile -t lines < <(restart_lines "$label" 'signal: SIGKILL \(Killed\)')
  waits=""
  for l in "${lines[@]}"; do waits+="${l##*again in } "; done
  [ "$waits" = "1 s 2 s 4 s 8 s " ] ||
    fail "expected the waits to double, 1 s 2 s 4 s 8 s; the lines say: $waits (stderr: $(cat "$run/stderr"))"
  for i in 0 1 2 3; do
    awk -v g="${gaps[$i]}" -v d="${darks[$i]}" -v w="$((first_wait << i))" \
      'BEGIN { exit !(g >= w - 0.05 && g <= w + 1 && d >= w) }' ||
      fail "expected round $((i + 1)) to start a new encoder $((first_wait << i)) s after the kill" \
        "(1 s late at most) and to stay dark at least that long; it took ${gaps[$i]} s, dark ${darks[$i]} s"
  done
  check_no_key_shown
else
  wait_for_publishing "$work/stat1.xml"
  "$rtmp_server" stop "$work/server" >/dev/null
  wait_for_end 20
  status=$(cat "$run/status")
  [ "$status" = 1 ] || fail "expected exit status 1 once the server was gone, saw $status"
  mapfile -t err_lines <"$run/stderr"
  labels=""
  for key in "${keys[@]}"; do labels+="${labels:+|}$(label_of "$key")"; done
  labels=${labels//\*/\\*}
  re="^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} FFmpeg error for stream key ($labels): exit status [1-9][0-9]*$"
  [ ${#err_lines[@]} -eq 1 ] && [[ "${err_lines[0]}" =~ $re ]] ||
    fail "expected one line \"YYYY/MM/DD HH:MM:SS FFmpeg error for stream key LABEL: exit status N\"" \
      "on stderr, saw: $(cat "$run/stderr")"
  check_no_key_shown
fi

ok=1
version=$(encoder_version)
[ -n "$version" ] || fail "expected the encoders' report files to name their version"
echo "e2e: encoder: $version"
echo "e2e $case_name: passed"
