// keyLabel and the fatal report.
#include "multistream.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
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

void fatal(std::string_view message) {
  // Two threads failing at once still give one line: the second waits for the first's exit.
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::time_t now = std::time(nullptr);
  // Only the one thread that got past the flag above gets here: localtime's shared result is
  // ours alone.
  writeFatal(fatalLine(message, *std::localtime(&now)));
  std::_Exit(1);
}
