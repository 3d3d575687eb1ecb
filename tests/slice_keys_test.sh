#!/usr/bin/env bash
# packaging/kubernetes/slice-keys: the keys cut in order into slices of at most MAX, each key the
# text it was written as, every other setting of its kind and metrics_address where the pods'
# probe asks, one channel never in two slices, no key in a message, the output readable by its
# owner alone, and a run with fewer keys leaving the earlier slices out of the overlay.
set -Eeuo pipefail
trap 'echo "FAIL: unexpected error (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
slice=$(cd "$(dirname "$0")/.." && pwd)/packaging/kubernetes/slice-keys
work=$(mktemp -d "${TMPDIR:-/tmp}/multistream-slice-keys.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# read_slice FOLDER: the slice's keys as text, one a line, then its other settings with their
# kinds, as YAML 1.1 (the program's reading) gives them.
read_slice() {
  python3 - "$1/config.yaml" <<'EOF'
import sys, yaml
text = open(sys.argv[1]).read()
for key in yaml.load(text, Loader=yaml.BaseLoader)["streamkeys"]:
    print(key)
for name, value in yaml.safe_load(text).items():
    if name != "streamkeys":
        print(f"{name}={value!r}")
EOF
}

cat >"$work/config.yaml" <<'EOF'
server: rtmp://127.0.0.1:1935/live
streamkeys:
  - one
  - 0x1F
  - yes
  - "four?name=value"
  - 007
video_file_path: 'C:\videos\loop.mp4'
progress_port: 0
print_report: false
metrics_address: 127.0.0.1:9464
EOF
settings="server='rtmp://127.0.0.1:1935/live'
video_file_path='C:\\\\videos\\\\loop.mp4'
progress_port=0
print_report=False
metrics_address='0.0.0.0:9464'"
"$slice" "$work/config.yaml" 2 "$work/out" >/dev/null
cases=(
  "slice-1|one
0x1F"
  "slice-2|yes
four?name=value"
  "slice-3|007"
)
for c in "${cases[@]}"; do
  name=${c%%|*}
  want="${c#*|}
$settings"
  got=$(read_slice "$work/out/$name")
  [ "$got" = "$want" ] || fail "$name: got
$got
want
$want"
done
[ "$(stat -c %a "$work/out")" = 700 ] || fail "the output folder is $(stat -c %a "$work/out"), not 700"
[ "$(stat -c %a "$work/out/slice-1/config.yaml")" = 600 ] ||
  fail "a slice's config.yaml is $(stat -c %a "$work/out/slice-1/config.yaml"), not 600"

# Fewer keys: two slices, and the third, left on disk, is no longer in the overlay.
printf 'streamkeys: [a, b, c]\n' >"$work/fewer.yaml"
"$slice" "$work/fewer.yaml" 2 "$work/out" >/dev/null
got=$(sed -n 's/^  - //p' "$work/out/kustomization.yaml" | tr '\n' ' ')
[ "$got" = "slice-1 slice-2 " ] || fail "fewer keys: the overlay's resources are $got"

# Refusals: status 1 and the line, which names places, never a key.
refusals=(
  "streamkeys: [secret-a, b, secret-a]|2|streamkeys 1 and 3 are the same channel"
  "streamkeys: [secret-a, 'secret-a?x=1']|2|streamkeys 1 and 2 are the same channel"
  "streamkeys: []|2|no list of streamkeys"
  "streamkey: [secret-a]|2|no list of streamkeys"
  "streamkeys: [[secret-a]]|2|every item of streamkeys must be a key"
  "streamkeys: [secret-a]|0|MAX must be a whole number of at least 1, not '0'"
  "streamkeys: [secret-a]|two|MAX must be a whole number of at least 1, not 'two'"
)
for c in "${refusals[@]}"; do
  IFS='|' read -r yaml max want <<<"$c"
  printf '%s\n' "$yaml" >"$work/bad.yaml"
  status=0
  err=$("$slice" "$work/bad.yaml" "$max" "$work/bad-out" 2>&1) || status=$?
  [ "$status" = 1 ] && [[ $err == *"$want" ]] ||
    fail "$yaml (MAX $max): status $status, \"$err\"; want status 1 and \"$want\""
  [[ $err != *secret-a* ]] || fail "$yaml: the message shows a key: $err"
done

[ "$failures" = 0 ] || { echo "slice-keys test: $failures failures" >&2; exit 1; }
echo "slice-keys test: passed"
