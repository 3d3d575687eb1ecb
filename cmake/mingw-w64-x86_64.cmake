# Cross-builds the Windows program on Linux with Debian's mingw-w64 compilers, the posix-thread
# flavour (std::thread and std::mutex need it); the tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and headers come from the mingw sysroot and the dependency cache given in
# CMAKE_PREFIX_PATH, never from the Linux system; programs are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and gtest discovery run the Windows executables through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# The dependencies that scripts/build-windows links into MULTISTREAM_DEPS (libyaml, GoogleTest,
# each an entry of the machine-wide cache) are searched as roots too.
if(MULTISTREAM_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${MULTISTREAM_DEPS}/libyaml" "${MULTISTREAM_DEPS}/googletest")
endif()
