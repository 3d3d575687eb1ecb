# The source versions that the build scripts build from (sourced, not run). Each is pinned, so
# that a run builds and tests what the last one did; each may be overridden from the
# environment for one run, e.g. FFMPEG_VERSION=7.1.5 scripts/build-ffmpeg linux.

# The ffmpeg release of the Windows ffmpeg.exe and of the Linux build of the newest release: an
# upstream version, whose tarball comes from the suites below (any Debian revision of it).
: "${FFMPEG_VERSION:=9.0.2}"
# Newer Debian releases' source suites, on the mirror and with the keyring of the machine's own.
: "${FFMPEG_SUITES:=trixie sid}"
# Debian 12's own sources for the rest of the Windows build, exact versions.
: "${X264_DEBIAN_VERSION:=2:0.164.3095+gitbaee400-3}"
: "${LIBYAML_DEBIAN_VERSION:=0.2.5-1}"
