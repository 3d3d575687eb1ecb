// The environment on Windows: a variable read as UTF-8 (see env_win.h).
#include "env_win.h"

#include <windows.h>

#include "utf16.h"

std::string envVar(const wchar_t* name, bool* set) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (set) *set = n > 0;
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return toUtf8(v);
}
