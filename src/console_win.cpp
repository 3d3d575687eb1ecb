// The console on Windows: escape sequences switched on, MSYS/Cygwin terminals recognised by
// their pipe's name, and text written as UTF-16 to a console so any code page shows it.
#include <windows.h>

#include <mutex>
#include <vector>

#include "console.h"
#include "console_rules.h"
#include "key_prompt.h"
#include "terminal_pipe.h"
#include "utf16.h"

namespace {

static_assert(kProcessedOutput == ENABLE_PROCESSED_OUTPUT &&
                  kVirtualTerminal == ENABLE_VIRTUAL_TERMINAL_PROCESSING,
              "screenConsoleMode's flags");

// Held while a frame goes to the console, so that a fatal line that must stay on screen is
// written after the frame, never inside it or under the next one.
std::mutex screenWrite;
bool screenStopped = false;  // guarded by screenWrite; once set, no frame is written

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
    SetConsoleMode(out, screenConsoleMode(mode));
    return true;
  }
  return isTerminalPipe(out);
}

void writeStdout(std::string_view bytes) {
  // Asked of the handle at each frame rather than kept from prepareConsole(): one call, beside
  // the frame's own write.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode;
  if (out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) {
    std::lock_guard<std::mutex> lock(screenWrite);
    if (!screenStopped) writeConsole(out, bytes);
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

namespace {

// What this process can tell of who sees its console: see waitsForKey.
ConsoleSight consoleSight(HANDLE in) {
  ConsoleSight sight;
  DWORD mode, ids[2];
  sight.inputIsConsole =
      in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode) != 0;
  sight.processes = GetConsoleProcessList(ids, 2);
  sight.hasWindow = GetConsoleWindow() != nullptr;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  sight.startedHidden = (si.dwFlags & STARTF_USESHOWWINDOW) && si.wShowWindow == SW_HIDE;
  return sight;
}

// Waits for one key pressed from now on; Ctrl-C counts as one, and not as the interrupt.
void waitForKey(HANDLE in) {
  DWORD mode;
  if (GetConsoleMode(in, &mode)) SetConsoleMode(in, mode & ~ENABLE_PROCESSED_INPUT);
  // A key typed while the streams ran must not close the window before the line is read.
  FlushConsoleInputBuffer(in);
  INPUT_RECORD rec;
  DWORD n;
  while (ReadConsoleInputW(in, &rec, 1, &n) && n == 1) {
    if (rec.EventType == KEY_EVENT &&
        isPromptKey(rec.Event.KeyEvent.bKeyDown, rec.Event.KeyEvent.wVirtualKeyCode))
      return;
  }
}

}  // namespace

void writeFatal(std::string_view line) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!waitsForKey(consoleSight(in))) {
    writeStderr(line);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(screenWrite);
    screenStopped = true;
  }
  writeStderr(line);
  writeStderr("Press any key to close this window.\n");
  waitForKey(in);
}
