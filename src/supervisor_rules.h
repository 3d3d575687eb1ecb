// The supervisor's rules that need no Windows to check: its log's lines and size bound, the lines
// of the program's standard error, the name of its one-per-folder mutex, and what it does with a
// failed run's job. Built on every system, so the Linux tests check them as well as the Windows
// ones.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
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
// Milliseconds given to a failed run's job to report that no process is left in it, which may
// come a moment after the program's end, before its processes are ended.
inline constexpr uint32_t kJobReportMs = 250;
// The longest line of the program's standard error that goes into the log whole: a longer one
// is passed on in pieces of this size.
inline constexpr size_t kMaxLogLine = 16384;

// Cuts a byte stream into lines as it comes, in pieces of any size. A line longer than kMaxLogLine
// is passed on in pieces rather than refused: the stream is the program's standard error, whose
// every byte is for a person to read in the log. (The progress report's LineReader stops at a
// line too long instead: a report that is not ffmpeg's is refused, not read on.)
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

// What the supervisor asks of the system for a failed run's job; the tests record them.
struct FailedRunJob {
  // Waits up to `ms` milliseconds for the job to report that no process is left in it; true
  // once it has.
  std::function<bool(uint32_t ms)> waitUntilEmpty;
  // Ends every process in the job (TerminateJobObject); they end a moment later.
  std::function<void()> terminate;
  // Closes the job, whose last handle's close ends whatever is still in it.
  std::function<void()> close;
  // Waits `ms` milliseconds before the next start; true when Ctrl-C came first.
  std::function<bool(uint32_t ms)> pause;
  std::function<void(const std::string&)> log;
};

// After a run that ended with the non-zero `code`: the job's processes ended and gone before
// anything else (so that no RTMP publisher or NVENC session of the old run is open when the next
// run starts), then the pause. Returns whether to start again: false when Ctrl-C cut the pause
// short.
bool afterFailedRun(uint32_t code, const FailedRunJob& job);
