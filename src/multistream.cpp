// The run settings, keyLabel and the fatal report.
#include "multistream.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

Config cfg;
std::string rtmpServer;
std::vector<std::string> streamKeys;
std::string videoFilePath;
std::string progressURL;
Chan<streamData> printerChan;

std::string keyLabel(std::string_view key) {
  std::string_view part = key.substr(0, key.find('?'));
  // A character starts at every byte that is not a UTF-8 continuation byte (10xxxxxx), so the
  // last four characters are kept whole.
  auto starts = [&](size_t i) {
    return i == 0 || (static_cast<unsigned char>(part[i]) & 0xC0) != 0x80;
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
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  std::string line = fatalLine(message, local);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
#ifdef _WIN32
    int n = _write(2, p, static_cast<unsigned>(left));
#else
    ssize_t n = ::write(2, p, left);
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  std::_Exit(1);
}
