// Whether a pipe is an MSYS or Cygwin terminal (Git Bash, MSYS2, Cygwin), by its name: there
// standard output is a pipe, yet a person reads it. Pure, built on every system.
#pragma once

#include <string_view>

// Whether a pipe's name, as FileNameInfo gives it, is that of an MSYS or Cygwin terminal:
// "\msys-<hex>-pty<N>-from-master" or "-to-master", or the same with "cygwin-".
bool isTerminalPipeName(std::wstring_view name);
