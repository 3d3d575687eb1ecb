// The interrupt on Windows: Ctrl-C and Ctrl-Break at the console, through a console control
// handler that sets an event a thread waits on. Closing the console, logging off and shutting
// down keep their default effect.
#include <windows.h>

#include <system_error>
#include <thread>

#include "handle_win.h"
#include "interrupt.h"
#include "win_rules.h"
#include "windows_error.h"

namespace {

static_assert(CTRL_C_EVENT == 0 && CTRL_BREAK_EVENT == 1, "isInterruptEvent's numbers");

HANDLE wake = nullptr;  // auto-reset: one interrupt waits in it, later ones are dropped

BOOL WINAPI onControl(DWORD event) {
  if (!isInterruptEvent(event)) return FALSE;
  SetEvent(wake);
  return TRUE;
}

}  // namespace

std::string watchInterrupt(std::function<void()> onInterrupt) {
  // Not inheritable (no security attributes), like every handle of ours.
  ScopedHandle ev(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!ev.ok()) return windowsError("CreateEvent", GetLastError());
  try {
    std::thread([ev = ev.h, onInterrupt = std::move(onInterrupt)] {
      if (WaitForSingleObject(ev, INFINITE) == WAIT_OBJECT_0) onInterrupt();
    }).detach();
  } catch (const std::system_error& e) {
    return e.what();
  }
  // Open for the rest of the run: the watcher waits on it, and a later interrupt sets it.
  wake = ev.release();
  // A parent may have started us with Ctrl-C ignored (a new process group is); from now on the
  // interrupt is ours to handle, so it must reach the handler.
  if (!SetConsoleCtrlHandler(nullptr, FALSE))
    return windowsError("SetConsoleCtrlHandler", GetLastError());
  if (!SetConsoleCtrlHandler(onControl, TRUE))
    return windowsError("SetConsoleCtrlHandler", GetLastError());
  return "";
}
