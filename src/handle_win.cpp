// The handle copies and the null device of handle_win.h.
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

Error duplicateHandle(HANDLE h, DWORD access, bool inheritable, ScopedHandle* out) {
  HANDLE copy;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, access, inheritable,
                       access == 0 ? DUPLICATE_SAME_ACCESS : 0))
    return Error(windowsError("DuplicateHandle", GetLastError()));
  out->reset(copy);
  return Error();
}
