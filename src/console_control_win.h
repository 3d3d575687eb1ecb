// The one console control handler on Windows, for the program's interrupt and for the
// supervisor's: Ctrl-C and Ctrl-Break set an event that a thread of theirs waits on. For the
// Windows files alone.
#pragma once

#include <windows.h>

#include "error.h"

// From now on Ctrl-C and Ctrl-Break at our console set `event` instead of ending the process;
// closing the console, logging off and shutting down keep their default end. `event` must stay
// open for the rest of the run. A parent that started us with Ctrl-C ignored (a new process
// group is) does not keep it from us: it is turned back on. On failure returns the reason (the
// interrupt then keeps its default effect).
Error catchConsoleInterrupt(HANDLE event);

// The handler that catchConsoleInterrupt installs, for the tests: TRUE when it has taken
// `event` (CTRL_C_EVENT, CTRL_BREAK_EVENT) and set the event, FALSE for the default effect.
BOOL WINAPI onConsoleControl(DWORD event);
