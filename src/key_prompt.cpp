// The rules of key_prompt.h.
#include "key_prompt.h"

bool isPromptKey(bool keyDown, unsigned short virtualKey) {
  // VK_SHIFT, VK_CONTROL, VK_MENU, VK_CAPITAL, VK_LWIN, VK_RWIN, VK_NUMLOCK, VK_SCROLL, and
  // VK_LSHIFT to VK_RMENU.
  static constexpr unsigned short kAlone[] = {0x10, 0x11, 0x12, 0x14, 0x5B, 0x5C, 0x90,
                                              0x91, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  if (!keyDown) return false;
  for (unsigned short k : kAlone) {
    if (virtualKey == k) return false;
  }
  return true;
}

bool waitsForKey(const ConsoleSight& sight) {
  return sight.inputIsConsole && sight.processes == 1 && sight.hasWindow && !sight.startedHidden;
}
