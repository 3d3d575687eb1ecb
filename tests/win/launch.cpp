// Starts a program the way launchers and scheduled tasks do, for the tests of what it does where
// nobody sees its console, and waits for its end:
//   launch.exe no-window EXE    CREATE_NO_WINDOW: a console without a window
//   launch.exe hidden EXE       on our console, alone once we leave it, started with SW_HIDE
//   launch.exe null-input EXE   on our console, alone once we leave it, standard input on NUL
//   launch.exe alone EXE [ARG...]  on our console, alone once we leave it, as `wine EXE` starts it
// Exits with the program's status, or 99 when it has not ended after LAUNCH_SECONDS (default 20),
// having ended it; writes the time of the program's end (seconds since 1970, as the system's
// clock tells) to .\ended, free of the time Wine takes to end us, and its exit code to .\status
// (or the file LAUNCH_STATUS names). That file is the status a test can trust: once a process
// has ended, wineserver sends its Linux process SIGKILL, and when that comes before the process's
// own exit, the Linux status is a kill whatever the exit code was. Wine without a display makes
// no console for CREATE_NEW_CONSOLE, so all but no-window leave the console to the program
// instead of giving it a new one.
#include <windows.h>
//
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "handle_win.h"

namespace {

void writeFile(const wchar_t* name, const std::string& text) {
  ScopedFile f(CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD n;
  if (f.ok()) WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 3) return 2;
  std::wstring mode = argv[1];
  STARTUPINFOW si{};
  si.cb = sizeof si;
  DWORD flags = CREATE_SUSPENDED;
  BOOL inherit = FALSE;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (mode == L"no-window") {
    flags |= CREATE_NO_WINDOW;
  } else if (mode == L"hidden") {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  } else if (mode == L"null-input") {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_EXISTING, 0, nullptr);
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(),
                    &si.hStdOutput, 0, TRUE, DUPLICATE_SAME_ACCESS);
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(),
                    &si.hStdError, 0, TRUE, DUPLICATE_SAME_ACCESS);
    inherit = TRUE;
  } else if (mode != L"alone") {
    return 2;
  }
  // Only alone passes arguments on.
  if (argc != 3 && mode != L"alone") return 2;
  // Arguments with a space quoted, as the tests' have no quotes of their own.
  std::wstring cmd = L"\"" + std::wstring(argv[2]) + L"\"";
  for (int i = 3; i < argc; ++i) {
    std::wstring arg = argv[i];
    cmd += arg.find(L' ') == std::wstring::npos ? L" " + arg : L" \"" + arg + L"\"";
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(argv[2], cmd.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr, &si,
                      &pi))
    return 3;
  ScopedHandle process(pi.hProcess), thread(pi.hThread);
  // Alone on the console from now on, as a program started from Explorer or a task is.
  if (mode != L"no-window") FreeConsole();
  ResumeThread(thread.get());
  const wchar_t* limit = _wgetenv(L"LAUNCH_SECONDS");
  DWORD seconds = limit ? wcstoul(limit, nullptr, 10) : 20;
  if (WaitForSingleObject(process.get(), seconds * 1000) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 99);
    return 99;
  }
  DWORD code = 1;
  GetExitCodeProcess(process.get(), &code);
  const wchar_t* status = _wgetenv(L"LAUNCH_STATUS");
  writeFile(status ? status : L"status", std::to_string(code));
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
    ULARGE_INTEGER t{{exited.dwLowDateTime, exited.dwHighDateTime}};
    // FILETIME counts 100 ns from 1601.
    writeFile(L"ended", std::to_string((t.QuadPart - 116444736000000000ull) / 1e7));
  }
  return static_cast<int>(code);
}
