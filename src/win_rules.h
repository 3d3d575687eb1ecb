// The Windows rules that need no Windows to check: text conversion, command-line quoting, the
// encoder search, the console mode and the MSYS/Cygwin terminal pipe. Built on every system, so
// the Linux tests check them as well as the Windows ones under Wine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "subprocess.h"

// UTF-8 to UTF-16 (one wchar_t per UTF-16 unit); a byte that does not belong to a well-formed
// sequence becomes U+FFFD.
std::wstring toUtf16(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string toUtf8(std::wstring_view utf16);

// One argument in the form that CommandLineToArgvW and the C runtime give back unchanged: as it
// is when it needs no quotes, else in quotes with backslashes doubled before a quote or the end.
std::string quoteArg(std::string_view arg);
// The command line of a process: `name` (which must hold no quote), then each argument quoted.
std::string commandLine(std::string_view name, const std::vector<std::string>& args);

// Whether a PATH entry names a folder absolutely: a drive letter with "\" or "/", or a UNC path.
// A relative entry would be searched from the working folder, which is never searched.
bool isAbsoluteDir(std::string_view dir);

// The Windows walk of PATH: the files to try for `name`, in order, for every absolute entry of
// `path` (PATH's value, nullptr when unset; entries separated by ";", quotes around one dropped),
// name with each extension of `pathext` (PATHEXT's value; ".COM;.EXE;.BAT;.CMD" when null or
// empty); and the other non-empty entries as skipped.
PathSearch searchCandidates(std::string_view name, const char* path, const char* pathext);

// Whether a path of this many UTF-16 units is beyond what CreateProcessW and the file calls of a
// program without long-path support take (MAX_PATH, 260, with its terminating zero).
bool pathTooLong(size_t units);

// Whether Windows runs `file` through cmd.exe: a ".bat" or ".cmd" in any case.
bool runsThroughCmd(std::string_view file);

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

// Whether a pipe's name, as FileNameInfo gives it, is that of an MSYS or Cygwin terminal:
// "\msys-<hex>-pty<N>-from-master" or "-to-master", or the same with "cygwin-".
bool isTerminalPipeName(std::wstring_view name);

// Whether a key event ends the wait of "Press any key": a key pressed down, other than a
// modifier or lock key (Shift, Ctrl, Alt, the Windows keys, Caps, Num and Scroll Lock) alone.
bool isPromptKey(bool keyDown, unsigned short virtualKey);

// What the program can tell of who sees its console, for the wait after a fatal line.
struct ConsoleSight {
  bool inputIsConsole = false;  // standard input is a console (GetConsoleMode succeeds on it)
  unsigned processes = 0;       // processes attached to the console (GetConsoleProcessList)
  bool hasWindow = false;       // GetConsoleWindow() is not null
  bool startedHidden = false;   // STARTF_USESHOWWINDOW with SW_HIDE in the startup information
};
// Whether the fatal line is followed by "Press any key" and a wait: only where a person sees a
// console that closes with the program, one it alone is attached to (as Explorer makes for a
// double-click; in Windows Terminal too), that has a window (none under CREATE_NO_WINDOW), that
// was not started hidden, and where a key can be read from standard input. Whether the window is
// visible is not asked: in Windows Terminal and on a Wine console it is a window that is never
// shown while a person reads the text elsewhere.
bool waitsForKey(const ConsoleSight& sight);

// Whether a console control event (CTRL_C_EVENT 0, CTRL_BREAK_EVENT 1, CTRL_CLOSE_EVENT 2,
// CTRL_LOGOFF_EVENT 5, CTRL_SHUTDOWN_EVENT 6) is the interrupt; the others keep their default
// effect, which ends the process.
bool isInterruptEvent(unsigned long event);
