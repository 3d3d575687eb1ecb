// A descriptor that closes itself, for the POSIX files alone (and the POSIX tests).
#pragma once

#include <unistd.h>

#include "owner.h"

struct DescriptorTraits {
  using Handle = int;
  static constexpr Handle invalid() { return -1; }
  // Not retried on EINTR: on Linux the descriptor is gone either way, and a retry could close
  // one that another thread has just been given.
  static void close(Handle fd) { ::close(fd); }
};
using Descriptor = Owner<DescriptorTraits>;
