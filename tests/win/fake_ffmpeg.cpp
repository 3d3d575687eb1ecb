// Plays ffmpeg.exe for the Windows black-box tests: records how it was started in .\calls\ (its
// arguments, FFREPORT, the process that started it and whether it runs in a job), then
// behaves as its stream key (the end of the last argument) says: "handles" lists the handles it
// inherited, "post" sends a chunked progress report with plain Winsock ("utf8": with non-ASCII
// values; "hold": its second half only once a file "release" is in the working folder; "many":
// 2000 blocks more, and an end only once "release" is there), "exit=N" exits with N, "sleep=S"
// first waits S seconds, "hold" without "post" runs until "release" is in the working folder
// (five minutes at most), "alive" holds .\calls\PID.alive open while it runs, a file the system
// deletes when the process ends in any way (killed too). With
// FAKE_REPLAY naming a capture of tests/data, the key "progress-capture" replays that real
// report as ffmpeg.exe writes it under Wine and resets the connection right after the answer,
// then writes "release".
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <shellapi.h>
#include <windows.h>
//
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../progress_capture.h"
#include "win_rules.h"

namespace {

std::wstring callsDir;
DWORD pid;

void writeFile(const std::wstring& suffix, const std::string& bytes) {
  std::wstring name = callsDir + L"\\" + std::to_wstring(pid) + suffix;
  HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) std::exit(90);
  DWORD n;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  CloseHandle(h);
}

// The id of the process that started this one, or 0.
DWORD parentId() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == pid) parent = e.th32ParentProcessID;
  }
  CloseHandle(snap);
  return parent;
}

// Every open handle that is a file, pipe (a socket shows as one) or device, other than the
// three standard ones and its own, as "VALUE TYPE PATH" lines. Handle values are multiples of 4.
std::string listHandles(const std::wstring& cwd) {
  HANDLE std3[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                    GetStdHandle(STD_ERROR_HANDLE)};
  std::string out;
  for (uintptr_t v = 4; v < 65536; v += 4) {
    HANDLE h = reinterpret_cast<HANDLE>(v);
    DWORD flags;
    if (h == std3[0] || h == std3[1] || h == std3[2] || !GetHandleInformation(h, &flags)) continue;
    DWORD type = GetFileType(h);
    const char* name = type == FILE_TYPE_DISK   ? "disk"
                       : type == FILE_TYPE_PIPE ? "pipe"
                       : type == FILE_TYPE_CHAR ? "char"
                                                : nullptr;
    if (!name) continue;
    wchar_t path[1024];
    DWORD n = GetFinalPathNameByHandleW(h, path, 1024, 0);
    std::wstring file = n && n < 1024 ? std::wstring(path, n) : L"-";
    // Its own: the handle of its working folder, and its console (a new one, never shown).
    DWORD mode;
    if (type == FILE_TYPE_DISK && file == L"\\\\?\\" + cwd) continue;
    if (type == FILE_TYPE_CHAR && GetConsoleMode(h, &mode)) continue;
    out += std::to_string(v) + " " + name + " " + toUtf8(file) + "\n";
  }
  return out;
}

// Waits for the file `name` in the working folder, for `seconds` at most.
void waitForFile(const wchar_t* name, int seconds = 60) {
  for (int i = 0; i < seconds * 20 && GetFileAttributesW(name) == INVALID_FILE_ATTRIBUTES; ++i)
    Sleep(50);
}

// A connection to the host of `url` ("http://HOST:PORT/PATH?QUERY"), or INVALID_SOCKET.
SOCKET connectTo(const std::string& url) {
  std::string rest = url.substr(url.find("//") + 2);
  std::string hostport = rest.substr(0, rest.find('/'));
  std::string host = hostport.substr(0, hostport.rfind(':'));
  std::string port = hostport.substr(hostport.rfind(':') + 1);
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return INVALID_SOCKET;
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return INVALID_SOCKET;
  SOCKET s = INVALID_SOCKET;
  for (addrinfo* a = res; a && s == INVALID_SOCKET; a = a->ai_next) {
    s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s != INVALID_SOCKET && connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  freeaddrinfo(res);
  return s;
}

// The status line of the answer on `s`.
std::string statusLine(SOCKET s) {
  std::string answer;
  char buf[512];
  int n;
  while (answer.find("\r\n") == std::string::npos && (n = recv(s, buf, sizeof buf, 0)) > 0)
    answer.append(buf, n);
  return answer.substr(0, answer.find("\r\n"));
}

// Replays the capture `file` to `url`: the captured head, each chunk in three writes, the answer's
// status line into PID.response, then a reset instead of an orderly close. False when the
// capture cannot be read or the connection fails.
bool replay(const std::string& url, const std::string& file) {
  capture::Capture c = capture::readCapture(file);
  if (!c.error.empty()) return false;
  SOCKET s = connectTo(url);
  if (s == INVALID_SOCKET) return false;
  for (const std::string& w : capture::windowsWrites(c)) {
    ::send(s, w.data(), static_cast<int>(w.size()), 0);
    Sleep(1);
  }
  writeFile(L".response", statusLine(s));
  linger reset{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
  closesocket(s);
  return true;
}

// Posts two blocks to `url` ("http://HOST:PORT/PATH?QUERY") in a chunked body, non-ASCII values
// with `utf8`, the second once "release" exists with `hold`, 2000 more between them with `many`;
// the answer's status line goes to PID.response. False when the connection fails.
bool post(const std::string& url, bool utf8, bool hold, bool many) {
  std::string rest = url.substr(url.find("//") + 2);
  std::string hostport = rest.substr(0, rest.find('/'));
  std::string target = rest.substr(hostport.size());
  SOCKET s = connectTo(url);
  if (s == INVALID_SOCKET) return false;
  auto send = [&](const std::string& b) { ::send(s, b.data(), static_cast<int>(b.size()), 0); };
  auto chunk = [&](const std::string& b) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", b.size());
    send(size + b + "\r\n");
  };
  send("POST " + target + " HTTP/1.1\r\nHost: " + hostport +
       "\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Split mid-line, as a real encoder's writes may be.
  chunk("fps=25.00\nbitrate=8000.0kb");
  chunk(utf8 ? "its/s\nspeed=1x-\xc3\xa9t\xc3\xa9-\xe8\xa6\x96\xe9\xa0\xbb\nprogress=continue\n"
             : "its/s\nspeed=1x\nprogress=continue\n");
  if (hold) {
    writeFile(L".holding", "");
    waitForFile(L"release");
  }
  // Far more screen than a console holds while nobody reads it.
  for (int i = 0; many && i < 2000; ++i) {
    chunk("fps=" + std::to_string(i) + "\nbitrate=" + std::string(150, '9') +
          "kbits/s\nprogress=continue\n");
  }
  chunk("fps=24.50\r\nspeed=0.98x\r\nprogress=end\r\n");
  send("0\r\n\r\n");
  writeFile(L".response", statusLine(s));
  closesocket(s);
  return true;
}

}  // namespace

int main() {
  pid = GetCurrentProcessId();
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(toUtf8(argv[i]));

  wchar_t dir[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, dir);
  std::wstring cwd = dir;
  if (cwd.size() > 3 && cwd.back() == L'\\') cwd.pop_back();
  callsDir = cwd + L"\\calls";
  CreateDirectoryW(callsDir.c_str(), nullptr);
  // NUL-separated: the arguments may hold line ends of their own.
  std::string joined;
  for (const std::string& a : args) joined += a + '\0';
  writeFile(L".args", joined);
  const wchar_t* ffreport = _wgetenv(L"FFREPORT");
  writeFile(L".ffreport", ffreport ? toUtf8(ffreport) : "<unset>");
  writeFile(L".parent", std::to_string(parentId()));
  BOOL inJob = FALSE;
  IsProcessInJob(GetCurrentProcess(), nullptr, &inJob);
  writeFile(L".job", inJob ? "1" : "0");

  std::string last = args.empty() ? "" : args.back();
  std::string key = last.substr(last.rfind('/') + 1);
  unsigned long code = 0;
  if (key.find("alive") != std::string::npos) {
    // Never closed: the file goes when the process does.
    std::wstring name = callsDir + L"\\" + std::to_wstring(pid) + L".alive";
    if (CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr) == INVALID_HANDLE_VALUE)
      std::exit(91);
  }
  if (key.find("handles") != std::string::npos) writeFile(L".handles", listHandles(cwd));
  const char* replayed = std::getenv("FAKE_REPLAY");
  if (replayed && key == capture::kKey) {
    std::string progress;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-progress") progress = args[i + 1];
    }
    if (!replay(progress, replayed)) code = 1;
    // The streams that hold go on once the reset is through.
    Sleep(300);
    HANDLE h = CreateFileW(L"release", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  bool posts = key.find("post") != std::string::npos;
  if (posts) {
    std::string progress;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-progress") progress = args[i + 1];
    }
    bool utf8 = key.find("utf8") != std::string::npos;
    bool hold = key.find("hold") != std::string::npos;
    bool many = key.find("many") != std::string::npos;
    if (!post(progress, utf8, hold, many)) code = 1;
    if (many) waitForFile(L"release");
  }
  size_t a = key.find("sleep=");
  if (a != std::string::npos)
    Sleep(static_cast<DWORD>(std::strtod(key.c_str() + a + 6, nullptr) * 1000));
  if (!posts && key.find("hold") != std::string::npos) waitForFile(L"release", 300);
  size_t e = key.find("exit=");
  if (e != std::string::npos) code = std::strtoul(key.c_str() + e + 5, nullptr, 10);
  writeFile(L".done", "");
  // The whole 32 bits, as a crash's exception code would be.
  ExitProcess(static_cast<UINT>(code));
}
