# Sourced by the scripts that build (not run): every build takes every core this process may run
# on (nproc, which a taskset narrows), or $MULTISTREAM_JOBS. The build presets name no job count,
# so cmake --build takes CMAKE_BUILD_PARALLEL_LEVEL; a make that cmake --build does not start
# (cpack's build of the install targets) takes MAKEFLAGS.
export CMAKE_BUILD_PARALLEL_LEVEL=${MULTISTREAM_JOBS:-$(nproc)}
export MAKEFLAGS="-j$CMAKE_BUILD_PARALLEL_LEVEL${MAKEFLAGS:+ $MAKEFLAGS}"
