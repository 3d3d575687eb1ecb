// The console on Windows: escape sequences switched on, MSYS/Cygwin terminals recognised by
// their pipe's name, and text written as UTF-16 to a console so any code page shows it.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <vector>

#include "console.h"
#include "win_rules.h"

namespace {

bool stdoutIsConsole = false;  // settled by prepareConsole(), before any other thread starts

bool isTerminalPipe(HANDLE h) {
  if (GetFileType(h) != FILE_TYPE_PIPE) return false;
  // FILE_NAME_INFO with room for a name far longer than the terminals' pipe names.
  std::vector<unsigned char> buf(sizeof(FILE_NAME_INFO) + 1024 * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buf.data());
  if (!GetFileInformationByHandleEx(h, FileNameInfo, info, static_cast<DWORD>(buf.size())))
    return false;
  return isTerminalPipeName(std::wstring_view(info->FileName, info->FileNameLength / 2));
}

}  // namespace

bool prepareConsole() {
  // The fatal line goes out through the C runtime: "\n" must stay "\n", as on the screen.
  _setmode(2, _O_BINARY);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  DWORD mode;
  if (GetConsoleMode(out, &mode)) {
    stdoutIsConsole = true;
    SetConsoleMode(out, screenConsoleMode(mode));
    return true;
  }
  return isTerminalPipe(out);
}

void writeStdout(std::string_view bytes) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (stdoutIsConsole) {
    std::wstring text = toUtf16(bytes);
    const wchar_t* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      DWORD n = 0;
      DWORD chunk = left > 16384 ? 16384 : static_cast<DWORD>(left);
      if (!WriteConsoleW(out, p, chunk, &n, nullptr) || n == 0) return;
      p += n;
      left -= n;
    }
    return;
  }
  // Files and pipes get the bytes as they are: no code page, no "\r\n".
  while (!bytes.empty()) {
    DWORD n = 0;
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    if (!WriteFile(out, bytes.data(), chunk, &n, nullptr) || n == 0) return;
    bytes.remove_prefix(n);
  }
}

void writeStderr(std::string_view bytes) {
  // The C runtime's descriptor 2, in binary mode since prepareConsole(): "\n" stays "\n".
  while (!bytes.empty()) {
    unsigned chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(bytes.size());
    int n = _write(2, bytes.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}
