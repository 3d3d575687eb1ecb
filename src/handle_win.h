// Handles on Windows, for the Windows files alone: a handle that closes itself, the null device,
// and the list of the only handles a child process may inherit.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

// A handle that closes itself; move-only.
struct ScopedHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) : h(handle) {}
  ScopedHandle(ScopedHandle&& other) noexcept : h(std::exchange(other.h, INVALID_HANDLE_VALUE)) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      close();
      h = std::exchange(other.h, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  ~ScopedHandle() { close(); }
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  // Hands the handle on, to be closed by its new owner or kept for the rest of the run.
  HANDLE release() { return std::exchange(h, INVALID_HANDLE_VALUE); }

 private:
  void close() {
    if (ok()) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
};

// The null device for `access`, inheritable: an InheritList may only name inheritable handles.
// Not ok() when it cannot be opened (GetLastError says why).
ScopedHandle openNul(DWORD access);

// The process attribute list that lets a child inherit exactly the given handles (each of which
// must be inheritable), whatever the flag of every other handle of ours; deleted with it.
struct InheritList {
  std::vector<HANDLE> handles;  // kept alive for the list, which points into it
  std::vector<unsigned char> buf;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;

  InheritList() = default;
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (list) DeleteProcThreadAttributeList(list);
  }
  // Builds the list of `inherit`. Returns "" on success, else the reason.
  std::string init(std::vector<HANDLE> inherit);
};
