// Handles on Windows, for the Windows files alone: owners that close them, a handle's copy, and
// the null device.
// Windows has two invalid values: most calls fail with a null handle, the file calls
// (CreateFileW, CreateNamedPipeW, CreateToolhelp32Snapshot) with INVALID_HANDLE_VALUE, which
// is also the pseudo-handle of the current process. Each owner takes the one its calls give.
#pragma once

#include <windows.h>

#include "error.h"
#include "owner.h"

struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle invalid() { return nullptr; }
  static void close(Handle h) { CloseHandle(h); }
};
struct FileHandleTraits {
  using Handle = HANDLE;
  static Handle invalid() { return INVALID_HANDLE_VALUE; }
  static void close(Handle h) { CloseHandle(h); }
};

// A process, thread, event, mutex, job, port, pipe end or duplicated handle: null when none.
using ScopedHandle = Owner<KernelHandleTraits>;
// What CreateFileW and its like give: INVALID_HANDLE_VALUE when none.
using ScopedFile = Owner<FileHandleTraits>;

// Opens the null device for `access` into *out, inheritable, so that a start can hand it to a
// child as its standard streams. On failure returns the reason ("open NUL: ...").
Error openNul(DWORD access, ScopedFile* out);

// Opens into *out a handle of our own to what `h` names, with `access` (0: the access `h` has),
// inheritable only when asked. On failure returns the reason ("DuplicateHandle: ...").
Error duplicateHandle(HANDLE h, DWORD access, bool inheritable, ScopedHandle* out);
