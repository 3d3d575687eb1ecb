// Starting a process on Windows that inherits exactly its three standard streams: the startup
// information with its attribute list and handle list, written once for the encoders and for
// the supervisor's runs. For the Windows files alone.
#pragma once

#include <windows.h>

#include <string>

#include "error.h"
#include "handle_win.h"

struct ProcessStart {
  std::wstring exe;          // the full path of the executable
  std::wstring commandLine;  // as the child reads it back (commandLine of command_line.h)
  // Its standard streams, each inheritable: the only handles it gets, whatever the flag of any
  // other handle of ours. Borrowed: the caller's owners keep and close them.
  HANDLE in = nullptr, out = nullptr, err = nullptr;
  // Creation flags beyond the extended startup information, e.g. CREATE_SUSPENDED.
  DWORD flags = 0;
  // A UTF-16 environment block (CREATE_UNICODE_ENVIRONMENT in `flags`), or null for ours.
  wchar_t* environment = nullptr;
};

// A started process: its handle and that of its first thread (which a suspended start resumes).
struct StartedProcess {
  ScopedHandle process, thread;
};

// Starts `start`, filling in *started. On failure returns the reason naming the call that
// failed; *code, when given, then holds the system's error code.
Error startProcess(const ProcessStart& start, StartedProcess* started, DWORD* code = nullptr);
