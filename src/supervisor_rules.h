// The supervisor's rules that need no Windows to check: its log's lines and size bound, the lines
// of the program's standard error, the name of its one-per-folder mutex, and an exit status as
// text. Built on every system, so the Linux tests check them as well as the Windows ones.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The log in the working folder, and the one older copy its rotation keeps.
inline constexpr const wchar_t* kLogName = L"multistream-supervisor.log";
inline constexpr const wchar_t* kOldLogName = L"multistream-supervisor.log.1";
// The log's size at most before it is rotated: with the older copy, at most twice this on disk.
inline constexpr uint64_t kLogLimit = 1 << 20;
// Seconds between a failed run's end and the next start, as the systemd unit's RestartSec.
inline constexpr int kRestartDelaySeconds = 10;
// Seconds given to the processes left in a failed run's job to end once they are told to.
inline constexpr int kCleanupSeconds = 30;
// The longest line passed on whole; a longer one is passed on in pieces of this size.
inline constexpr size_t kMaxLine = 16384;

// Cuts a byte stream into lines as it comes, in pieces of any size.
class LineSplitter {
 public:
  // The lines that `bytes` completes, each without its "\n" or "\r\n".
  std::vector<std::string> feed(std::string_view bytes);
  // What is left without a line end once the stream has ended ("" when nothing).
  std::string rest() { return std::exchange(partial_, std::string()); }

 private:
  std::string partial_;
};

// One line of the log: "YYYY-MM-DD HH:MM:SS " (local time `t`), `line`, "\n".
std::string logLine(const std::tm& t, std::string_view line);

// Whether the log of `size` bytes must be rotated before `adding` more bytes go in: when they
// would take it past kLogLimit, unless it is empty (a single line longer than the limit still goes
// in, to a fresh log).
bool mustRotate(uint64_t size, uint64_t adding);

// The name of the mutex that one supervisor per working folder holds: "Global\", a fixed prefix and
// a hash of `folder` (its full path, made upper case by the caller so that every spelling of one
// folder gives one name). Short enough for any path: a mutex name may not exceed MAX_PATH.
std::wstring supervisorMutexName(std::wstring_view folder);

// An exit status as the log shows it: "exit status N", with the hexadecimal form added for a
// crash's exception code (from 0xC0000000 on), e.g. "exit status 3221225477 (0xC0000005)".
std::string exitStatusText(uint32_t code);
