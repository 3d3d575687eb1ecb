// The supervisor's rules of supervisor_rules.h, as plain functions.
#include "supervisor_rules.h"

#include <ctime>
#include <utility>

#include "exit_status.h"

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    size_t take = nl == std::string_view::npos ? bytes.size() : nl;
    // Never more than kMaxLogLine held: a stream without line ends is passed on in pieces.
    size_t room = kMaxLogLine - partial_.size();
    if (take > room) {
      partial_.append(bytes.substr(0, room));
      lines.push_back(std::exchange(partial_, std::string()));
      bytes.remove_prefix(room);
      continue;
    }
    partial_.append(bytes.substr(0, take));
    if (nl == std::string_view::npos) break;
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    lines.push_back(std::exchange(partial_, std::string()));
    bytes.remove_prefix(nl + 1);
  }
  return lines;
}

std::string logLine(const std::tm& t, std::string_view line) {
  char stamp[32];
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &t) == 0) stamp[0] = '\0';
  std::string out = stamp;
  out += line;
  out += '\n';
  return out;
}

bool mustRotate(uint64_t size, uint64_t adding) { return size > 0 && size + adding > kLogLimit; }

std::wstring supervisorMutexName(std::wstring_view folder) {
  // FNV-1a over the UTF-16 units, 64 bits: a collision would only make two folders share one
  // supervisor, and needs paths made for it.
  uint64_t h = 14695981039346656037ull;
  for (wchar_t c : folder) {
    h ^= static_cast<uint16_t>(c);
    h *= 1099511628211ull;
  }
  wchar_t hex[17];
  for (int i = 0; i < 16; ++i) hex[i] = L"0123456789abcdef"[(h >> (60 - 4 * i)) & 0xF];
  hex[16] = L'\0';
  return std::wstring(L"Global\\multistream-supervisor-") + hex;
}

bool afterFailedRun(uint32_t code, const FailedRunJob& job) {
  const std::string ended =
      "multistream-supervisor: multistream.exe ended with " + exitStatusText(code);
  if (job.waitUntilEmpty(kJobReportMs)) {
    job.log(ended + "; no process of the run left");
  } else {
    job.log(ended + "; ending its encoders still running");
    job.terminate();
    // TerminateJobObject returns before its processes have ended.
    if (!job.waitUntilEmpty(kCleanupSeconds * 1000))
      job.log("multistream-supervisor: processes of the run still there after " +
              std::to_string(kCleanupSeconds) + " s");
  }
  job.close();
  job.log("multistream-supervisor: starting again in " + std::to_string(kRestartDelaySeconds) +
          " s (Ctrl-C stops)");
  if (job.pause(kRestartDelaySeconds * 1000)) {
    job.log("multistream-supervisor: stopped by Ctrl-C");
    return false;
  }
  return true;
}
