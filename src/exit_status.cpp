// The exit status text of exit_status.h.
#include "exit_status.h"

#include <cstdio>

std::string exitStatusText(uint32_t code) {
  std::string text = "exit status " + std::to_string(code);
  // An NTSTATUS of Windows' own: error severity, the customer bit clear. Windows' documents name
  // it in this form. A program's own negative status (ffmpeg ends with -10054, 0xFFFFD8BA, when
  // its server resets the connection) sets the customer bit and stays a plain number.
  if (code >= 0xC0000000u && !(code & 0x20000000u)) {
    char hex[16];
    std::snprintf(hex, sizeof hex, " (0x%08X)", static_cast<unsigned>(code));
    text += hex;
  }
  return text;
}
