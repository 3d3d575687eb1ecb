// The null device of handle_win.h.
#include "handle_win.h"

#include "windows_error.h"

Error openNul(DWORD access, ScopedFile* out) {
  // Inheritable, for a handle list: nothing of ours starts a process without one, so no other
  // child can pick these up.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  out->reset(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                         nullptr));
  if (!out->ok()) return Error(windowsError("open NUL", GetLastError()));
  return Error();
}
