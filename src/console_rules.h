// How the status screen reaches a Windows console: the mode that makes its escape sequences
// work, and UTF-16 written in chunks. Pure, built on every system.
#pragma once

#include <cstddef>
#include <string_view>

// The most UTF-16 units handed to one WriteConsoleW call.
inline constexpr size_t kConsoleChunk = 16384;
// How many units of `text` to write next, at most `max` (at least 2): never the first half of a
// surrogate pair alone, which the console would show as two replacement characters.
size_t consoleChunk(std::wstring_view text, size_t max);

inline constexpr unsigned long kProcessedOutput = 0x0001;  // ENABLE_PROCESSED_OUTPUT
inline constexpr unsigned long kVirtualTerminal = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
// The console mode for the status screen: `mode` with processed output and virtual-terminal
// processing added, so that the escape sequences take effect; nothing else changed.
unsigned long screenConsoleMode(unsigned long mode);
