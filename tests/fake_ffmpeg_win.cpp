// The fake encoder's system part on Windows: the arguments and environment in UTF-16, the
// handles inherited, the process that started it, Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <shellapi.h>
#include <windows.h>
//
#include <tlhelp32.h>

#include <cstdint>

#include "env_win.h"
#include "fake_ffmpeg.h"
#include "handle_win.h"
#include "utf16.h"

namespace fake {

// Answers the encoder's questions from the Windows API, with text turned from UTF-16 into UTF-8.
// Open handles are found by probing values one after another and dropping those that are the
// process's own, the parent by walking a snapshot of all processes. What rests on signals or fork
// does nothing or returns false.
std::vector<std::string> arguments(int, char**) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  // Index 0 is the program's name; a null argv, when the split fails, gives an empty list.
  for (int i = 1; argv && i < argc; ++i) args.push_back(toUtf8(argv[i]));
  LocalFree(argv);
  return args;
}

unsigned long processId() { return GetCurrentProcessId(); }

std::optional<std::string> environment(const char* name) {
  bool set;
  std::string v = envVar(toUtf16(name).c_str(), &set);
  if (!set) return std::nullopt;
  return v;
}

std::string inheritedHandles() {
  wchar_t dir[MAX_PATH];
  DWORD d = GetCurrentDirectoryW(MAX_PATH, dir);
  // A result of MAX_PATH or more is the size needed, not a length, and 0 is a failure: both leave
  // cwd empty.
  std::wstring cwd(dir, d < MAX_PATH ? d : 0);
  // A root such as "C:\" keeps its backslash, as its final path does.
  if (cwd.size() > 3 && cwd.back() == L'\\') cwd.pop_back();
  HANDLE std3[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                    GetStdHandle(STD_ERROR_HANDLE)};
  std::string out;
  // Handle values are multiples of 4.
  for (uintptr_t v = 4; v < 65536; v += 4) {
    HANDLE h = reinterpret_cast<HANDLE>(v);
    DWORD flags;
    // GetHandleInformation fails on a value that is no open handle, which is how the probe tells
    // them apart.
    if (h == std3[0] || h == std3[1] || h == std3[2] || !GetHandleInformation(h, &flags)) continue;
    DWORD type = GetFileType(h);
    const char* name = type == FILE_TYPE_DISK   ? "disk"
                       : type == FILE_TYPE_PIPE ? "pipe"
                       : type == FILE_TYPE_CHAR ? "char"
                                                : nullptr;
    // Events, threads and other handles that are not files have no type here.
    if (!name) continue;
    wchar_t path[1024];
    DWORD n = GetFinalPathNameByHandleW(h, path, 1024, 0);
    // On success n excludes the NUL; 1024 or more is the size needed. "-" stands for a path that
    // cannot be had.
    std::wstring file = n && n < 1024 ? std::wstring(path, n) : L"-";
    // Its own: the handle of its working folder, and its console (a new one, never shown).
    DWORD mode;
    // Final paths carry the "\\?\" prefix, so a cwd of C:\work is matched as \\?\C:\work.
    if (type == FILE_TYPE_DISK && file == L"\\\\?\\" + cwd) continue;
    // GetConsoleMode succeeds on console handles alone, so another character device such as NUL
    // stays listed.
    if (type == FILE_TYPE_CHAR && GetConsoleMode(h, &mode)) continue;
    out += std::to_string(v) + " " + name + " " + toUtf8(file) + "\n";
  }
  return out;
}

namespace {

// The id of the process that started this one, or 0.
DWORD parentId() {
  ScopedFile snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.ok()) return 0;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless dwSize is set.
  e.dwSize = sizeof e;
  DWORD parent = 0;
  DWORD me = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snap.get(), &e); more; more = Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == me) parent = e.th32ParentProcessID;
  }
  return parent;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> startRecords() {
  BOOL inJob = FALSE;
  // A null job asks about any job; if the call fails, inJob stays FALSE and "0" is recorded.
  IsProcessInJob(GetCurrentProcess(), nullptr, &inJob);
  return {{".parent", std::to_string(parentId()) + "\n"}, {".job", inJob ? "1\n" : "0\n"}};
}

void recordSignals(const std::string&) {}

bool holdAliveFile(const std::string& path) {
  // Never closed: the file goes when the process does.
  return CreateFileW(toUtf16(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                     nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE,
                     nullptr) != INVALID_HANDLE_VALUE;
}

void endBySignal() {}

bool continueInChild() { return false; }

// A code such as 0xC0000005 passes through whole.
void exitWith(unsigned long code) { ExitProcess(static_cast<UINT>(code)); }

OwnedSocket connectTo(const std::string& host, const std::string& port) {
  OwnedSocket s;
  WSADATA wsa;
  // Winsock calls, getaddrinfo among them, fail until WSAStartup has succeeded.
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return s;
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return s;
  for (addrinfo* a = res; a && !s.ok(); a = a->ai_next) {
    OwnedSocket one(socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    if (one.ok() && connect(one.get(), a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0)
      s = std::move(one);
  }
  freeaddrinfo(res);
  return s;
}

}  // namespace fake
