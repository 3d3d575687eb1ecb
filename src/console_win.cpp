// The console on Windows: escape sequences switched on, MSYS/Cygwin terminals recognised by
// their pipe's name, and text written as UTF-16 to a console so any code page shows it.
#include <windows.h>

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

// UTF-16 to a console, so that any code page shows the text as written; one call for anything
// shorter than a chunk, so a frame or the fatal line appears whole.
void writeConsole(HANDLE h, std::string_view bytes) {
  std::wstring text = toUtf16(bytes);
  std::wstring_view left = text;
  while (!left.empty()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(consoleChunk(left, kConsoleChunk));
    if (!WriteConsoleW(h, left.data(), chunk, &n, nullptr) || n == 0) return;
    left.remove_prefix(n);
  }
}

// Files and pipes get the bytes as they are: no code page, no "\r\n".
void writeBytes(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    if (!WriteFile(h, bytes.data(), chunk, &n, nullptr) || n == 0) return;
    bytes.remove_prefix(n);
  }
}

}  // namespace

bool prepareConsole() {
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
    writeConsole(out, bytes);
  } else {
    writeBytes(out, bytes);
  }
}

void writeStderr(std::string_view bytes) {
  // Asked at the time: the one line comes at most once, and may come before prepareConsole().
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode;
  if (err != nullptr && err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &mode)) {
    writeConsole(err, bytes);
  } else {
    writeBytes(err, bytes);
  }
}
