# The multistream image: Debian 12 with Debian's ffmpeg (which has h264_nvenc) and the project's
# .deb, tini as PID 1, run as a user that is not root, on a root file system that may be
# read-only. guide/past-one-machine.md says how to build and run it:
#   cpack --preset user && podman build -t multistream .
# PACKAGES names the folder that holds the one multistream_*_amd64.deb to install.
FROM debian:12-slim

# Debian's ffmpeg and tini in a layer of their own, first: they change with Debian's updates,
# the .deb with every build. curl is for podman kube play, which runs a pod's httpGet probe as
# curl inside the container (a kubelet makes the request itself).
RUN apt-get update \
 && apt-get install -y --no-install-recommends ffmpeg tini curl \
 && apt-get clean && rm -rf /var/lib/apt/lists/*

ARG PACKAGES=build-user/packages
RUN --mount=type=bind,source=${PACKAGES},target=/mnt/packages \
    apt-get update \
 && apt-get install -y --no-install-recommends /mnt/packages/multistream_*_amd64.deb \
 && apt-get clean && rm -rf /var/lib/apt/lists/*

# A fixed number, so that a pod's runAsNonRoot can tell that it is not root.
RUN useradd --system --uid 10001 --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin multistream \
 && install -d -o 10001 -g 10001 -m 0750 /srv/multistream
COPY packaging/container-start /usr/local/bin/multistream-start

# The NVIDIA container toolkit mounts the driver's libraries for these: libnvidia-encode
# (video), libcuda (compute), nvidia-smi (utility). Which GPU the container gets is the
# runtime's to say (NVIDIA_VISIBLE_DEVICES, set by the device plugin or --gpus), never the image's.
ENV NVIDIA_DRIVER_CAPABILITIES=video,compute,utility

# The working folder: config.yaml, a relative video_file_path and the report files of
# print_report are there.
WORKDIR /srv/multistream
VOLUME /srv/multistream
USER 10001:10001

# tini as PID 1 passes the stop signal on to multistream, which it ends (as PID 1 the program
# would not get it: the kernel drops signals that PID 1 has no handler for). When multistream
# ends, so does tini, and with PID 1 the kernel ends every encoder of the container.
ENTRYPOINT ["/usr/bin/tini", "--", "/usr/local/bin/multistream-start"]
