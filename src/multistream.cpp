// keyLabel and the fatal report.
#include "multistream.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "console.h"
#include "utf8.h"

std::string keyLabel(std::string_view key) {
  std::string_view part = key.substr(0, key.find('?'));
  // A character starts at every byte that is not a UTF-8 continuation byte (10xxxxxx), so the
  // last four characters are kept whole.
  auto starts = [&](size_t i) {
    return i == 0 || !isUtf8Continuation(static_cast<unsigned char>(part[i]));
  };
  size_t chars = 0;
  for (size_t i = 0; i < part.size(); ++i) chars += starts(i);
  if (chars <= 4) return std::string(chars, '*');
  size_t keep = part.size(), kept = 0;
  while (kept < 4) kept += starts(--keep);
  return std::string(chars - 4, '*') + std::string(part.substr(keep));
}

std::string fatalLine(std::string_view message, const std::tm& local) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

namespace {

// localtime's result is shared by the whole process: one line is made at a time.
std::mutex stampLock;

std::string stampedLine(std::string_view message) {
  std::lock_guard<std::mutex> lock(stampLock);
  std::time_t now = std::time(nullptr);
  return fatalLine(message, *std::localtime(&now));
}

}  // namespace

void logLine(std::string_view message) { writeStderr(stampedLine(message)); }

void fatal(std::string_view message) {
  // Two threads failing at once still give one line: the second waits for the first's exit.
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  writeFatal(stampedLine(message));
  std::_Exit(1);
}
