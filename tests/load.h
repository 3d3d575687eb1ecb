// What the load, fault and security runs share: the real report's last screen line, the exact
// arguments an encoder got, and the descriptor limit a run of many streams needs.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "blackbox.h"

namespace load {

using blackbox::eventually;
using blackbox::Program;
using blackbox::yamlFor;

inline const std::string kClear = "\033[H\033[2J";
inline const char* const kReport = REPORT_FILE;

// The arguments encoder `pid` was started with, exactly (NUL-separated by the fake).
inline std::vector<std::string> argvOf(const Program& r, pid_t pid) {
  std::vector<std::string> args;
  std::string all = r.callFile(pid, ".argv");
  for (size_t at = 0, end; (end = all.find('\0', at)) != std::string::npos; at = end + 1)
    args.push_back(all.substr(at, end - at));
  return args;
}

// The last frame on the screen, without its clear sequence.
inline std::string lastFrame(const std::string& out) {
  size_t at = out.rfind(kClear);
  return at == std::string::npos ? "<no frame>" : out.substr(at + kClear.size());
}

// The screen line of the report's last block for `key`.
inline std::string lastLine(const std::string& key) {
  return keyLabel(key) + ": fps: 29.61, bitrate: 7803.3kbits/s, speed: 0.99x\n";
}

// The screen with every key's last record, in the configured order.
inline std::string lastLines(const std::vector<std::string>& keys) {
  std::string all;
  for (const std::string& k : keys) all += lastLine(k);
  return all;
}

// The program's peak resident memory so far, in KiB, or 0.
inline long peakKiB(pid_t pid) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

inline std::string head(const std::string& target) {
  return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
}

inline void raiseDescriptorLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max && l.rlim_cur < 4096) {
    l.rlim_cur = std::min<rlim_t>(l.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
}

}  // namespace load
