// The system's text for a Windows error, in UTF-8.
#include <windows.h>

#include "utf16.h"
#include "windows_error.h"

// Looks up the system's message, trims its ending and falls back to the number if nothing is left.
std::string windowsError(std::string_view what, unsigned long code) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer and stores its address in `buf`, hence the cast and the
  // LocalFree.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? toUtf8(std::wstring_view(buf, n)) : "";
  if (buf) LocalFree(buf);
  // "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return std::string(what) + ": " + text;
}
