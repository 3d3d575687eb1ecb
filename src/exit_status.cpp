// The exit status text of exit_status.h.
#include "exit_status.h"

#include <cstdio>

std::string exitStatusText(uint32_t code) {
  std::string text = "exit status " + std::to_string(code);
  // The error severity of an NTSTATUS: the form in which Windows' documents name the code.
  if (code >= 0xC0000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, " (0x%08X)", static_cast<unsigned>(code));
    text += hex;
  }
  return text;
}
