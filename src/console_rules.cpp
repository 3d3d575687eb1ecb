// The console rules of console_rules.h.
#include "console_rules.h"

size_t consoleChunk(std::wstring_view text, size_t max) {
  if (text.size() <= max) return text.size();
  wchar_t last = text[max - 1];
  // A high surrogate at max - 1 waits for its other half; max 1 could thus give 0.
  return last >= 0xD800 && last <= 0xDBFF ? max - 1 : max;
}

unsigned long screenConsoleMode(unsigned long mode) {
  return mode | kProcessedOutput | kVirtualTerminal;
}
