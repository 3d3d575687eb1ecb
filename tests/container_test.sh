#!/usr/bin/env bash
# The image of the Containerfile and the manifests of packaging/kubernetes, run by podman as
# users run them, with real encoders (tests/e2e/cpu-ffmpeg, mounted into the pods) publishing to
# a real nginx-rtmp server on the host's loopback:
#   - the image, built with podman build --pull=never from the Debian root of
#     scripts/debian-root tagged as the Containerfile's base: tini is PID 1, the program and its
#     encoders run as its user on a read-only root, the report files of print_report go to the
#     working folder (a volume), and podman stop ends the run and every encoder within 5 s, by
#     the stop signal (status 143), long before the stop's timeout;
#   - the overlay of packaging/kubernetes/slice-keys (3 keys, at most 2 a pod), rendered by
#     kubectl kustomize and played by podman kube play: every slice's keys arrive at the server,
#     the encoders run without capabilities and with no_new_privs, each pod's liveness probe
#     passes and its metrics answer on its own address with its streams up; a key that fails
#     (its encoder killed) restarts its pod's container, and none of that pod's old encoders is
#     left while the other pod runs on; in the second pod, whose slice has restart_streams, a
#     killed encoder comes back alone within 6 s and the container is not restarted; podman
#     kube down ends every encoder within 5 s.
# podman here, as the test runs it: its own containers.conf and storage in a temporary folder
# (runc, ulimits it may set, cgroupfs), slirp4netns for the pods' network (10.0.2.2 is the
# host's loopback), and no file of the machine's changed but podman's blob-info cache in
# /var/lib/containers/cache, which it keeps there whatever its storage. podman 4.3's kube play
# crashes on a Secret volume without "optional" and, with it, writes the Secret's data still
# base64-encoded: the test plays each rendered Secret as a ConfigMap of the same data, everything
# else as rendered.
# Exits 77 (skipped) when podman cannot run a container here (not root, or the probe run fails)
# or no kubectl of kustomize 4 or newer is there to render the manifests.
#   tests/container_test.sh BUILD_DIR
# CONTAINER_TEST_RUN_EXTRA: words added to the image's podman run (e.g. "--entrypoint
# /usr/local/bin/multistream-start", which leaves tini out: the test must then fail).
source "$(dirname "$0")/check.sh"
source "$src/tests/e2e/lib.sh"

say() { echo "container test: [${SECONDS}s] $*"; }

[ "$(id -u)" = 0 ] || skip "the test runs podman as root, and this is $(id -un)"
for tool in podman runc python3 nginx curl xmllint; do
  command -v "$tool" >/dev/null || die "no $tool (scripts/install-deps installs it)"
done
# kubectl is not a package of Debian 12's own: its kubernetes-client 1.20 has kustomize 2.0.3,
# which cannot read the overlays (labels, patches). A kubectl of a kustomize 4 or newer is used
# where the machine has one.
kustomize=$(kubectl version --client 2>/dev/null | sed -n 's/^Kustomize Version: v\([0-9]*\)\..*/\1/p') || true
[ "${kustomize:-0}" -ge 4 ] ||
  skip "no kubectl with kustomize 4 or newer to render the manifests (kustomize ${kustomize:-none})"

prefix=multistream-container-test
tmp=${TMPDIR:-/tmp}
# podman_in DIR ARGS...: podman with the configuration of the run whose folder is DIR.
podman_in() {
  CONTAINERS_CONF=$1/containers.conf CONTAINERS_STORAGE_CONF=$1/storage.conf podman "${@:2}"
}
# Ends every pod and container of the run in DIR and removes its storage.
remove_run() {
  if [ -f "$1/containers.conf" ]; then
    podman_in "$1" pod rm -fa -t 0 >/dev/null 2>&1 || true
    podman_in "$1" rm -fa -t 0 >/dev/null 2>&1 || true
    podman_in "$1" system reset -f >/dev/null 2>&1 || true
  fi
  "$src/scripts/rtmp-server" stop "$1/rtmp" >/dev/null 2>&1 || true
  rm -rf "$1"
}
# What runs that were killed outright (by ctest's timeout) left.
for old in "$tmp/$prefix-"*; do
  [ -e "$old" ] || continue
  pid=${old##*/"$prefix"-}
  pid=${pid%%.*}
  kill -0 "$pid" 2>/dev/null || remove_run "$old"
done

work=$(mktemp -d "$tmp/$prefix-$$.XXXXXX")
cleanup() {
  local status=$?
  trap - ERR
  set +e
  remove_run "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# This machine's podman: crun refuses its hybrid cgroup hierarchy, so runc; the default ulimits
# are above what the test may set; no systemd as PID 1, so cgroupfs and events in a file. The
# networks' files and podman's own state stay in the run's folder.
mkdir -p "$work/tmp" "$work/net"
cat >"$work/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
tmp_dir = "$work/tmp"
[network]
network_config_dir = "$work/net"
EOF
cat >"$work/storage.conf" <<EOF
[storage]
driver = "overlay"
graphroot = "$work/storage"
runroot = "$work/run"
EOF
export CONTAINERS_CONF=$work/containers.conf CONTAINERS_STORAGE_CONF=$work/storage.conf

# The Containerfile's base, made from the Debian root of the build cache as the image it names.
base=$(awk 'toupper($1) == "FROM" { print $2; exit }' "$src/Containerfile")
root=$(cd "$src" && scripts/debian-root) || die "scripts/debian-root failed"
say "the base $base from $root"
tar -C "$root" -c . | podman import --change 'CMD ["bash"]' \
  --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' - "$base" \
  >"$work/import.log" 2>&1 || die "podman import: $(tail -n 20 "$work/import.log")"
out=$(podman run --rm --network none "$base" true 2>&1) ||
  skip "podman cannot run a container here: $out"

# The image as users build it, from a context of the start script and this build's .deb.
ctx=$work/context
mkdir -p "$ctx/packaging"
cp "$src/packaging/container-start" "$ctx/packaging/"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack" \
  -D CPACK_OUTPUT_FILE_PREFIX="$ctx/packages" >"$work/cpack.log" 2>&1 ||
  die "cpack: $(tail -n 20 "$work/cpack.log")"
image=localhost/multistream:test
say "podman build --pull=never (Debian's ffmpeg and tini from the archive)"
# The host's network for apt, so that the build makes no bridge on the machine.
podman build --pull=never --network host -f "$src/Containerfile" --build-arg PACKAGES=packages \
  -t "$image" "$ctx" >"$work/build.log" 2>&1 || die "podman build: $(tail -n 30 "$work/build.log")"
say "image $(podman image inspect --format '{{.Size}}' "$image" | numfmt --to=si) bytes, layers:"
podman history --format '{{.Size}}	{{.CreatedBy}}' "$image" | grep -v '^0 B' | cut -c1-110 |
  sed 's/^/  /'

# What the containers take from the host: the video, the encoder wrapper, the RTMP server.
make_sample_video "$build/e2e/sample.mp4"
mkdir "$work/video"
cp "$build/e2e/sample.mp4" "$work/video/"
"$src/scripts/rtmp-server" start "$work/rtmp" >/dev/null
stat_url=$(<"$work/rtmp/stat_url")
rtmp_port=$(sed 's#.*:\([0-9]*\)/live$#\1#' "$work/rtmp/rtmp_url")
network=slirp4netns:allow_host_loopback=true
encoder_path=/opt/cpu-ffmpeg:/usr/local/bin:/usr/bin:/bin
# Keys of this run only, so that encoders of other tests on the machine are never counted.
tag=ct$$

# config FILE KEY...: a config.yaml for these keys ($report: print_report's value).
config() {
  {
    printf 'server: rtmp://10.0.2.2:%s/live\nstreamkeys:\n' "$rtmp_port"
    printf '  - %s\n' "${@:2}"
    printf 'video_file_path: /srv/video/sample.mp4\nprogress_port: 0\nprint_report: %s\n' \
      "${report:-false}"
  } >"$1"
}
# encoders PATTERN: the pids of the encoders on this machine whose key matches PATTERN.
encoders() { pgrep -f -- "stream_key=$1" | sort -n || true; }
none_alive() {
  local p
  for p in "$@"; do kill -0 "$p" 2>/dev/null && return 1; done
  return 0
}
# publishing KEY...: true when the server lists every KEY as publishing.
publishing() {
  local key
  read_stat "$stat_url" >"$work/stat.xml" 2>/dev/null || return 1
  for key in "$@"; do
    [ "$(stat_value "$work/stat.xml" "count(//live/stream[name='$key']/publishing)")" = 1 ] ||
      return 1
  done
}
n_lines() { "$@" | grep -c . || true; }
# ms_since START: milliseconds since START (date +%s%N).
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
# pid1 CONTAINER: the command of the container's PID 1.
pid1() { podman top "$1" pid args | awk '$1 == 1 { $1 = ""; print substr($0, 2) }'; }
# check_encoders WHAT PID...: each encoder runs as the image's user, without capabilities and
# with no_new_privs.
check_encoders() {
  local p status
  for p in "${@:2}"; do
    status=$(cat "/proc/$p/status" 2>/dev/null) || continue
    [ "$(awk '$1 == "Uid:" { print $2 }' <<<"$status")" = 10001 ] ||
      fail "$1: encoder $p does not run as the image's user 10001"
    [ "$(awk '$1 == "CapEff:" || $1 == "CapPrm:" { print $2 }' <<<"$status" | sort -u)" = \
      0000000000000000 ] || fail "$1: encoder $p has capabilities: $(grep ^Cap <<<"$status")"
    [ "$(awk '$1 == "NoNewPrivs:" { print $2 }' <<<"$status")" = 1 ] ||
      fail "$1: encoder $p may gain privileges (NoNewPrivs is not 1)"
  done
}

say "the image: podman run, then podman stop"
mkdir "$work/folder"
report=true config "$work/folder/config.yaml" "$tag-image-a" "$tag-image-b"
echo "reload: true" >>"$work/folder/config.yaml"
chown -R 10001:10001 "$work/folder"
read -r -a extra <<<"${CONTAINER_TEST_RUN_EXTRA:-}"
podman run -d --name "$tag-image" --read-only --cap-drop all --security-opt no-new-privileges \
  --network "$network" \
  -v "$work/folder:/srv/multistream" -v "$work/video:/srv/video:ro" \
  -v "$src/tests/e2e/cpu-ffmpeg:/opt/cpu-ffmpeg:ro" -e PATH="$encoder_path" \
  -e MULTISTREAM_X264_PRESET=ultrafast "${extra[@]}" "$image" >/dev/null
until_true 30 publishing "$tag-image-a" "$tag-image-b" ||
  die "image: the two keys are not publishing within 30 s: $(podman logs --tail 5 "$tag-image" 2>&1)"
[[ "$(pid1 "$tag-image")" == "/usr/bin/tini -- "* ]] ||
  fail "image: PID 1 is \"$(pid1 "$tag-image")\", not tini"
[ "$(podman inspect --format '{{.HostConfig.ReadonlyRootfs}}' "$tag-image")" = true ] ||
  fail "image: the root file system is not read-only"
mapfile -t pids < <(encoders "$tag-image-")
[ "${#pids[@]}" = 2 ] || fail "image: ${#pids[@]} encoders, not 2"
check_encoders image "${pids[@]}"
# With reload: true, the mounted folder's config.yaml replaced as an editor saves it adds a key:
# the container, its program and the two encoders go on.
say "image: a key saved into the mounted config.yaml"
container_pid=$(podman inspect --format '{{.State.Pid}}' "$tag-image")
report=true config "$work/folder/.config.yaml.new" "$tag-image-a" "$tag-image-b" "$tag-image-c"
echo "reload: true" >>"$work/folder/.config.yaml.new"
chown 10001:10001 "$work/folder/.config.yaml.new"
start=$(date +%s%N)
mv -f "$work/folder/.config.yaml.new" "$work/folder/config.yaml"
until_true 30 publishing "$tag-image-a" "$tag-image-b" "$tag-image-c" ||
  die "image: the saved key is not publishing within 30 s: $(podman logs --tail 5 "$tag-image" 2>&1)"
say "image: the saved key publishes $(ms_since "$start") ms after the save"
[ "$(podman inspect --format '{{.State.Pid}} {{.RestartCount}}' "$tag-image")" = "$container_pid 0" ] ||
  fail "image: the container restarted for the save ($(podman inspect --format '{{.State.Pid}} {{.RestartCount}}' "$tag-image"), was $container_pid 0)"
mapfile -t now < <(encoders "$tag-image-[ab]")
[ "${now[*]}" = "${pids[*]}" ] || fail "image: the first two encoders were ${pids[*]}, now ${now[*]}"
mapfile -t pids < <(encoders "$tag-image-")
[ "${#pids[@]}" = 3 ] || fail "image: ${#pids[@]} encoders after the save, not 3"
# A stop timeout far above 5 s: only the stop signal, not the kill after it, can end the run
# in time.
start=$(date +%s%N)
podman stop -t 30 "$tag-image" >/dev/null &
stopper=$!
until_true 30 none_alive "${pids[@]}" || true
took=$(ms_since "$start")
wait "$stopper"
say "image: the stop ended the run and its ${#pids[@]} encoders in $took ms"
[ "$took" -le 5000 ] && none_alive "${pids[@]}" ||
  fail "image: the program and its encoders were not all ended within 5 s of podman stop ($took ms)"
status=$(podman inspect --format '{{.State.ExitCode}}' "$tag-image")
[ "$status" = 143 ] || fail "image: status $status, not 143 (the stop signal, SIGTERM)"
# With print_report, each encoder wrote its report into the working folder, the one writable
# place of the container.
reports=("$work/folder"/ffmpeg-*-stream[123].log)
[ "${#reports[@]}" = 3 ] && [ -s "${reports[0]}" ] ||
  fail "image: not one report file a key in the working folder: $(ls "$work/folder")"
podman rm "$tag-image" >/dev/null

say "the manifests: slice-keys, kubectl kustomize, podman kube play"
keys=("$tag-pod-a" "$tag-pod-b" "$tag-pod-c")
config "$work/all.yaml" "${keys[@]}"
kube=$work/kube
"$src/packaging/kubernetes/slice-keys" "$work/all.yaml" 2 "$kube/slices" "$image" >/dev/null
# The second slice starts its streams again alone; the first fails as a whole run.
echo "restart_streams: true" >>"$kube/slices/slice-2/config.yaml"
# The overlay of this machine: the video and the encoder wrapper from the host. Everything else
# (the Secrets, one Deployment a slice, the securityContext) as rendered.
cat >"$kube/kustomization.yaml" <<EOF
apiVersion: kustomize.config.k8s.io/v1beta1
kind: Kustomization
resources:
  - slices
patches:
  - target:
      kind: Deployment
    patch: |
      - op: replace
        path: /spec/template/spec/volumes/2
        value: {name: video, hostPath: {path: $work/video, type: Directory}}
      - op: add
        path: /spec/template/spec/volumes/-
        value: {name: encoder, hostPath: {path: $src/tests/e2e/cpu-ffmpeg, type: Directory}}
      - op: add
        path: /spec/template/spec/containers/0/volumeMounts/-
        value: {name: encoder, mountPath: /opt/cpu-ffmpeg, readOnly: true}
      - op: add
        path: /spec/template/spec/containers/0/env
        value:
          - {name: PATH, value: "$encoder_path"}
          - {name: MULTISTREAM_X264_PRESET, value: ultrafast}
EOF
kubectl kustomize "$kube" >"$kube/rendered.yaml" || die "kubectl kustomize failed"
python3 - "$kube/rendered.yaml" "$kube/play.yaml" <<'EOF'
# Each Secret as a ConfigMap of the same data, and each Secret volume as a ConfigMap volume.
import base64, sys, yaml
docs = list(yaml.safe_load_all(open(sys.argv[1])))
for d in docs:
    if d["kind"] == "Secret":
        d.update(apiVersion="v1", kind="ConfigMap",
                 data={k: base64.b64decode(v).decode() for k, v in d["data"].items()})
        d.pop("type", None)
    for v in d.get("spec", {}).get("template", {}).get("spec", {}).get("volumes", []):
        if "secret" in v:
            s = v.pop("secret")
            v["configMap"] = {"name": s.pop("secretName"), **s}
yaml.safe_dump_all(docs, open(sys.argv[2], "w"), sort_keys=False)
EOF
mapfile -t deployments < <(python3 -c '
import sys, yaml
for d in yaml.safe_load_all(open(sys.argv[1])):
    if d["kind"] == "Deployment": print(d["metadata"]["name"])' "$kube/rendered.yaml")
[ "${deployments[*]}" = "multistream-1 multistream-2" ] ||
  die "3 keys at most 2 a pod: Deployments ${deployments[*]}, not multistream-1 multistream-2"
podman kube play --network "$network" "$kube/play.yaml" >"$work/play.log" 2>&1 ||
  die "podman kube play: $(tail -n 30 "$work/play.log")"
# A Deployment's pod is DEPLOYMENT-pod-0, its container POD-CONTAINER.
ctr() { echo "$1-pod-0-multistream"; }
restarts() { podman inspect --format '{{.RestartCount}}' "$(ctr "$1")"; }
until_true 60 publishing "${keys[@]}" ||
  die "kube: not every key is publishing within 60 s: $(for d in "${deployments[@]}"; do
    podman logs --tail 3 "$(ctr "$d")" 2>&1; done)"
say "kube: the 3 keys of 2 slices are publishing"
# The slices in order: the first two keys in the first pod, the third in the second.
for d in "${deployments[@]}"; do
  [[ "$(pid1 "$(ctr "$d")")" == "/usr/bin/tini -- "* ]] ||
    fail "kube: PID 1 of $d is \"$(pid1 "$(ctr "$d")")\", not tini"
  [ "$(podman inspect --format '{{.HostConfig.ReadonlyRootfs}}' "$(ctr "$d")")" = true ] ||
    fail "kube: the root file system of $d is not read-only"
done
[ "$(n_lines encoders "$tag-pod-[ab]")" = 2 ] && [ "$(n_lines encoders "$tag-pod-c")" = 1 ] ||
  fail "kube: not 2 encoders for the first slice and 1 for the second: $(pgrep -af "stream_key=$tag")"
# The probe: podman runs it as curl in the container (a kubelet asks the pod's address itself),
# and the metrics answer there too, not on loopback alone, with each of the pod's streams up.
for d in "${deployments[@]}"; do
  podman healthcheck run "$(ctr "$d")" >/dev/null 2>&1 ||
    fail "kube: the liveness probe of $d fails: $(podman healthcheck run "$(ctr "$d")" 2>&1)"
done
pod_metrics() {
  podman exec "$(ctr "$1")" sh -c 'curl -fsS "http://$(hostname -I | cut -d" " -f1):9464/metrics"'
}
streams_up() { [ "$(pod_metrics "$1" | grep -c '^multistream_stream_up{.*} 1$')" = "$2" ]; }
say "kube: the liveness probes, and the metrics on the pods' own addresses"
until_true 20 streams_up multistream-1 2 && until_true 20 streams_up multistream-2 1 ||
  fail "kube: the pods' metrics on their own address do not show their streams up: $(pod_metrics multistream-1 2>&1 | grep stream_up || true)"
mapfile -t first < <(encoders "$tag-pod-[ab]")
mapfile -t second < <(encoders "$tag-pod-c")
check_encoders kube "${first[@]}" "${second[@]}"
for p in "${first[@]}"; do
  grep -qxF "$p" <(podman top "$(ctr multistream-1)" hpid | tail -n +2) ||
    fail "kube: the encoder $p of the first slice is not in the pod multistream-1"
done

say "kube: a key fails"
restarts_before=$(restarts multistream-1)
kill -KILL "$(encoders "$tag-pod-a")"
restarted() { [ "$(restarts multistream-1)" -gt "$restarts_before" ]; }
until_true 30 restarted || die "kube: multistream-1 did not restart within 30 s of the failure"
until_true 30 none_alive "${first[@]}" ||
  fail "kube: encoders of the failed run are still alive: $(ps -o pid=,args= -p "${first[*]}")"
# The next run's encoders, each a new process of the same container.
new_run() {
  [ "$(n_lines encoders "$tag-pod-[ab]")" = 2 ] && none_alive "${first[@]}" &&
    publishing "$tag-pod-a" "$tag-pod-b"
}
until_true 30 new_run || fail "kube: the restarted pod's keys are not publishing again within 30 s"
# The key masked as the program masks it: all but its last four characters.
key=$tag-pod-a
line="FFmpeg error for stream key $(printf "%$((${#key} - 4))s" "" | tr ' ' '*')${key: -4}: signal: SIGKILL"
grep -aqF "$line" <(podman logs "$(ctr multistream-1)" 2>&1) ||
  fail "kube: the pod's log lacks \"$line\": $(podman logs --tail 3 "$(ctr multistream-1)" 2>&1)"
none_alive "${second[@]}" && fail "kube: the other pod's encoder ended with the failed pod"
[ "$(restarts multistream-2)" = 0 ] || fail "kube: the other pod restarted too"

say "kube: with restart_streams, a killed encoder comes back alone"
old_c=$(encoders "$tag-pod-c")
kill -KILL "$old_c"
came_back() {
  local p
  p=$(encoders "$tag-pod-c")
  [ -n "$p" ] && [ "$p" != "$old_c" ] && publishing "$tag-pod-c"
}
# The first wait, 1 s, and 5 s more.
until_true 6 came_back ||
  fail "kube: the killed encoder of $tag-pod-c is not publishing again within 6 s: $(podman logs --tail 3 "$(ctr multistream-2)" 2>&1)"
[ "$(restarts multistream-2)" = 0 ] ||
  fail "kube: multistream-2 restarted ($(restarts multistream-2)) though its stream starts again alone"
key=$tag-pod-c
line="FFmpeg error for stream key $(printf "%$((${#key} - 4))s" "" | tr ' ' '*')${key: -4}: signal: SIGKILL (Killed); starting it again in 1 s"
grep -aqF "$line" <(podman logs "$(ctr multistream-2)" 2>&1) ||
  fail "kube: the pod's log lacks \"$line\": $(podman logs --tail 3 "$(ctr multistream-2)" 2>&1)"

say "kube: podman kube down"
mapfile -t all < <(encoders "$tag-pod-")
[ "${#all[@]}" = 3 ] || fail "kube: ${#all[@]} encoders before the kube down, not 3"
start=$(date +%s%N)
podman kube down "$kube/play.yaml" >"$work/down.log" 2>&1 &
downer=$!
until_true 30 none_alive "${all[@]}" || true
took=$(ms_since "$start")
wait "$downer" || fail "kube: podman kube down failed: $(tail -n 5 "$work/down.log")"
say "kube: podman kube down ended every encoder in $took ms"
[ "$took" -le 5000 ] && none_alive "${all[@]}" ||
  fail "kube: the encoders were not all ended within 5 s of podman kube down ($took ms)"

[ "$failures" = 0 ] || { echo "container test: $failures failures" >&2; exit 1; }
say "passed"
