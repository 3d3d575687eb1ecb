# Helpers shared by the end-to-end test and scripts/demo (sourced, not run): the encoder check,
# the sample video, free ports, the RTMP server's statistics, and ending the encoders.

e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cpu_wrapper_dir=$e2e_dir/cpu-ffmpeg
rtmp_server=$(cd "$e2e_dir/../.." && pwd)/scripts/rtmp-server

# True when this machine's ffmpeg can encode one frame with h264_nvenc; without an NVIDIA GPU it
# fails at once ("Cannot load libcuda.so.1").
nvenc_works() {
  ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i color=size=256x256 -frames:v 1 \
    -c:v h264_nvenc -f null - >/dev/null 2>&1
}

# Makes the sample input at $1 unless it is there: a moving test picture with a clock and a
# 440 Hz tone, 5 seconds of H.264/AAC in MP4. Written beside and renamed, so a run that is cut
# short leaves no half file behind for the next run to take.
make_sample_video() {
  local out=$1
  [ -s "$out" ] && return 0
  mkdir -p "$(dirname "$out")"
  ffmpeg -hide_banner -nostdin -loglevel error -y \
    -f lavfi -i testsrc2=size=1280x800:rate=30 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 5 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 30 \
    -c:a aac -b:a 128k -shortest -f mp4 "$out.part.$$"
  mv -f "$out.part.$$" "$out"
}

# A TCP port that nothing on this machine listens on now.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 20000))
    ss -Htln "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}

# The RTMP server's statistics (XML) from the stat address $1, on standard output.
read_stat() {
  curl -fsS --max-time 5 "$1"
}

# Text of XPath expression $2 in the statistics XML file $1 ("" when it matches nothing).
stat_value() {
  xmllint --xpath "string($2)" "$1" 2>/dev/null || true
}

# The pids of the encoders that multistream (pid $1) has running now.
encoder_pids() {
  pgrep -P "$1" 2>/dev/null || true
}

# What an encoder of this run has in its command line: the caller sets it to something of its own
# (its server's address), since a pid recorded earlier may by now be another run's ffmpeg.
encoder_mark=ffmpeg

# Ends the encoders with the given pids that still run, each with its whole process group
# (multistream starts every encoder in a group of its own, so a Ctrl-C does not reach them).
stop_encoders() {
  local pid i
  for pid in "$@"; do
    # Only what is still one of ours: a pid may have been reused since it was recorded.
    grep -qsF -- "$encoder_mark" "/proc/$pid/cmdline" && kill -TERM -- "-$pid" 2>/dev/null
  done
  for i in $(seq 1 50); do
    local alive=0
    for pid in "$@"; do
      grep -qsF -- "$encoder_mark" "/proc/$pid/cmdline" && alive=1
    done
    [ "$alive" = 0 ] && return 0
    sleep 0.1
  done
  for pid in "$@"; do
    grep -qsF -- "$encoder_mark" "/proc/$pid/cmdline" && kill -KILL -- "-$pid" 2>/dev/null
  done
  return 0
}

# Starts a Prometheus server with its files in $1, on a free loopback port, scraping the metrics
# at $2 (host:port) every second; writes its address to $1/url. Ends it with stop_prometheus.
start_prometheus() {
  local dir=$1 target=$2 port attempt i
  mkdir -p "$dir"
  cat >"$dir/prometheus.yml" <<CONF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: multistream
    static_configs:
      - targets: ['$target']
CONF
  for attempt in 1 2 3; do
    port=$(free_port)
    prometheus --config.file="$dir/prometheus.yml" --storage.tsdb.path="$dir/data" \
      --web.listen-address="127.0.0.1:$port" </dev/null >"$dir/log" 2>&1 &
    echo $! >"$dir/pid"
    for i in $(seq 1 150); do
      if curl -fsS --max-time 2 "http://127.0.0.1:$port/-/ready" >/dev/null 2>&1; then
        echo "http://127.0.0.1:$port" >"$dir/url"
        return 0
      fi
      kill -0 "$(<"$dir/pid")" 2>/dev/null || break
      sleep 0.1
    done
    stop_prometheus "$dir"
  done
  echo "prometheus did not start; its log:" >&2
  tail -20 "$dir/log" >&2
  return 1
}

stop_prometheus() {
  local pid i
  pid=$(cat "$1/pid" 2>/dev/null) || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# The result of the instant query $2 at the Prometheus server $1, one series a line as the value
# of its label "stream", a space and its value, in the order of the streams.
prom_query() {
  curl -fsS --max-time 5 --data-urlencode "query=$2" "$1/api/v1/query" |
    jq -r '.data.result[] | "\(.metric.stream) \(.value[1])"' | sort -n
}
