// The interrupt on Windows: Ctrl-C and Ctrl-Break at the console, through the console control
// handler, which sets an event a thread waits on.
#include <windows.h>

#include "console_control_win.h"
#include "handle_win.h"
#include "interrupt.h"
#include "thread_start.h"
#include "windows_error.h"

Error watchInterrupt(std::function<void()> onInterrupt) {
  // Auto-reset: one interrupt waits in it, later ones are dropped. Not inheritable (no security
  // attributes), like every handle of ours.
  ScopedHandle ev(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!ev.ok()) return Error(windowsError("CreateEvent", GetLastError()));
  Error watching = startDetached([ev = ev.get(), onInterrupt = std::move(onInterrupt)] {
    if (WaitForSingleObject(ev, INFINITE) == WAIT_OBJECT_0) onInterrupt();
  });
  if (watching) return watching;
  // Open for the rest of the run: the watcher waits on it, and a later interrupt sets it.
  return catchConsoleInterrupt(ev.release());
}
