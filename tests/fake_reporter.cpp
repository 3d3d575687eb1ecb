// Plays ffmpeg for the load and security tests: records its arguments and inherited descriptors
// in ./calls/, then posts a real-format progress report to its -progress target.
//
// Written to ./calls/PID.argv (arguments, each ended by a NUL byte) and ./calls/PID.fds (the
// descriptors open at its start, one a line); ./calls/PID.args as tests/fake_ffmpeg writes it.
// With FAKE_REPORT set to a report file it posts that report's blocks in a chunked body, one
// block every FAKE_BLOCK_MS milliseconds (default 500), going round the report for
// FAKE_SECONDS seconds (default 0: once through) and always ending with its last block; the
// answer's status line goes to ./calls/PID.response (with FAKE_NO_ANSWER=1 the answer is not
// waited for); with FAKE_HOLD=1 it then waits for a file ./release. Then ./calls/PID.done and
// exit 0; exit 1 when the report cannot be posted.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing.h"

namespace {

std::string openDescriptors() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return "<no /proc/self/fd>\n";
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
    out += e->d_name;
    out += '\n';
  }
  ::closedir(d);
  return out;
}

long envNumber(const char* name, long dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : dflt;
}

// The report's blocks, each ending with its progress= line.
std::vector<std::string> blocksOf(const std::string& report) {
  std::vector<std::string> blocks;
  std::istringstream in(report);
  std::string block;
  for (std::string line; std::getline(in, line);) {
    block += line + "\n";
    if (line.rfind("progress=", 0) == 0) {
      blocks.push_back(block);
      block.clear();
    }
  }
  return blocks;
}

// Posts the report to "http://localhost:PORT/PATH"; returns the answer's status line or "".
std::string post(const std::string& url, const std::vector<std::string>& blocks) {
  const std::string prefix = "http://localhost:";
  if (url.rfind(prefix, 0) != 0 || blocks.empty()) return "";
  size_t slash = url.find('/', prefix.size());
  int port = std::atoi(url.substr(prefix.size(), slash - prefix.size()).c_str());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopbackV4(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
  std::string head = "POST " + url.substr(slash) +
                     " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  if (!sendAll(fd, head)) return "";
  auto sendChunk = [&](const std::string& s) { return sendAll(fd, chunk(s)); };
  const auto every = std::chrono::milliseconds(envNumber("FAKE_BLOCK_MS", 500));
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(envNumber("FAKE_SECONDS", 0));
  // Round the report's blocks but the last, at least once through, then the last.
  const size_t rounds = blocks.size() - 1;
  for (size_t i = 0; rounds > 0; ++i) {
    if (i >= rounds && std::chrono::steady_clock::now() >= until) break;
    if (!sendChunk(blocks[i % rounds])) return "";
    std::this_thread::sleep_for(every);
  }
  if (!sendChunk(blocks.back())) return "";
  if (!sendAll(fd, "0\r\n\r\n")) return "";
  // As ffmpeg does at its end: exits without waiting for the answer.
  if (envNumber("FAKE_NO_ANSWER", 0) == 1) return "<not awaited>";
  std::string status;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
    if (c != '\r') status += c;
  }
  ::close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything of our own is opened.
  std::string fds = openDescriptors();
  std::string calls = "calls";
  ::mkdir(calls.c_str(), 0755);
  std::string me = calls + "/" + std::to_string(::getpid());
  std::string argvText, argsText, progress;
  for (int i = 1; i < argc; ++i) {
    argvText += argv[i];
    argvText += '\0';
    argsText += argv[i];
    argsText += '\n';
    if (std::string(argv[i - 1]) == "-progress") progress = argv[i];
  }
  spit(me + ".argv", argvText);
  spit(me + ".args", argsText);
  spit(me + ".fds", fds);
  int status = 0;
  if (const char* report = std::getenv("FAKE_REPORT")) {
    std::ifstream in(report, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string answer = post(progress, blocksOf(s.str()));
    spit(me + ".response", answer + "\n");
    if (answer.empty()) status = 1;
  }
  if (envNumber("FAKE_HOLD", 0) == 1) {
    while (::access("release", F_OK) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  spit(me + ".done", "");
  return status;
}
