// The one process start of process_start_win.h: PROC_THREAD_ATTRIBUTE_HANDLE_LIST names the
// only handles the child inherits, so none of our sockets or files reaches it even while one
// is inheritable (as a socket Asio has just accepted is, until keepFromChildren).
#include "process_start_win.h"

#include <vector>

#include "handle_list.h"
#include "utf16.h"
#include "windows_error.h"

namespace {

// The attribute list of one start; deleted with it.
class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }

  // Lists `inherit` as the only handles to inherit. On failure returns the reason.
  Error init(std::vector<HANDLE> inherit) {
    handles_ = std::move(inherit);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    auto* l = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(l, 1, 0, &size))
      return Error(windowsError("InitializeProcThreadAttributeList", GetLastError()));
    list_ = l;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return Error(windowsError("UpdateProcThreadAttribute", GetLastError()));
    return Error();
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // kept alive for the list, which points into it
  std::vector<unsigned char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Error startProcess(const ProcessStart& start, StartedProcess* started, DWORD* code) {
  AttributeList attributes;
  if (Error e = attributes.init(handleList(start.in, start.out, start.err))) return e;

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = start.in;
  si.StartupInfo.hStdOutput = start.out;
  si.StartupInfo.hStdError = start.err;
  si.lpAttributeList = attributes.get();
  std::wstring cmd = start.commandLine;  // CreateProcessW may write into it
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(start.exe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                      start.flags | EXTENDED_STARTUPINFO_PRESENT, start.environment, nullptr,
                      &si.StartupInfo, &pi)) {
    DWORD e = GetLastError();
    if (code) *code = e;
    return Error(windowsError(toUtf8(start.exe), e));
  }
  started->process.reset(pi.hProcess);
  started->thread.reset(pi.hThread);
  return Error();
}
