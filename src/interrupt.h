// The console interrupt (Ctrl-C; the interrupt signal on POSIX). One file per platform
// implements this.
#pragma once

#include <functional>
#include <string>

#include "error.h"

// From now on an interrupt no longer ends the process: starts a thread that waits for the first
// interrupt and then runs onInterrupt on that thread; later interrupts are dropped. On failure
// returns the reason the watcher could not start (interrupts keep their default effect).
Error watchInterrupt(std::function<void()> onInterrupt);
