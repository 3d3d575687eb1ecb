// The handle helpers of handle_win.h.
#include "handle_win.h"

#include "windows_error.h"

ScopedHandle openNul(DWORD access) {
  // Inheritable, for a handle list: nothing of ours starts a process without one, so no other
  // child can pick these up.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ScopedHandle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                  OPEN_EXISTING, 0, nullptr));
}

std::string InheritList::init(std::vector<HANDLE> inherit) {
  handles = std::move(inherit);
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  buf.resize(size);
  auto* l = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.data());
  if (!InitializeProcThreadAttributeList(l, 1, 0, &size))
    return windowsError("InitializeProcThreadAttributeList", GetLastError());
  list = l;
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                 handles.size() * sizeof(HANDLE), nullptr, nullptr))
    return windowsError("UpdateProcThreadAttribute", GetLastError());
  return "";
}
