// Starts N processes one after the other exactly as multistream.exe starts its encoders
// (startProcess: the NUL device as the only handles inherited, CREATE_NO_WINDOW and a process
// group of its own), each a copy of this program that sleeps, and prints every start that fails
// with the system's error, then how many started. Nothing else runs in it: no loop, no socket, no
// job, so a failure here is the system's (under Wine, Wine's) alone.
//   start_many.exe [N [SLEEP_MS [LOG_FILE]]]   (256, 60000; the children's output to LOG_FILE)
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "handle_win.h"
#include "process_start_win.h"

int wmain(int argc, wchar_t** argv) {
  if (argc > 2 && std::wcscmp(argv[1], L"--child") == 0) {
    Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    return 0;
  }
  int n = argc > 1 ? _wtoi(argv[1]) : 256;
  std::wstring sleepMs = argc > 2 ? argv[2] : L"60000";
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  ScopedFile in, out;
  if (openNul(GENERIC_READ, &in) || openNul(GENERIC_WRITE, &out)) return 2;
  if (argc > 3) {
    // Where Wine's own messages of a child that dies in its start go (Wine writes them to the
    // child's standard error): a file instead of NUL.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};  // inheritable, as a start needs
    out.reset(CreateFileW(argv[3], FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          OPEN_ALWAYS, 0, nullptr));
    if (out.get() == INVALID_HANDLE_VALUE) return 2;
  }
  std::vector<StartedProcess> started;
  int failed = 0;
  DWORD t0 = GetTickCount();
  for (int i = 0; i < n; ++i) {
    ProcessStart start;
    start.exe = self;
    start.commandLine = L"start_many.exe --child " + sleepMs;
    start.in = in.get();
    start.out = start.err = out.get();
    start.flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
    StartedProcess p;
    DWORD code = 0;
    if (Error e = startProcess(start, &p, &code)) {
      std::printf("start %d of %d failed: error %lu: %s\n", i + 1, n, code, e.message().c_str());
      ++failed;
      continue;
    }
    started.push_back(std::move(p));
  }
  std::printf("%zu of %d started, %d failed, in %lu ms\n", started.size(), n, failed,
              GetTickCount() - t0);
  std::fflush(stdout);
  for (StartedProcess& p : started) WaitForSingleObject(p.process.get(), INFINITE);
  return failed ? 1 : 0;
}
