// The wait for a key after a fatal line on Windows: when it comes (who sees the console) and
// which key ends it. Pure, built on every system.
#pragma once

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
