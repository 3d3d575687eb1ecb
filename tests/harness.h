// What every test harness of the program needs, on every system: files read and written whole, a
// config.yaml for a list of keys, and what one run of the program gave. No test framework here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The whole content of a file, or "" when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// `s` in YAML's single quotes, where a quote is written twice.
inline std::string singleQuoted(std::string s) {
  for (size_t at = 0; (at = s.find('\'', at)) != std::string::npos; at += 2) s.insert(at, "'");
  return "'" + s + "'";
}

// A config.yaml for `keys`, with `extra` lines, the progress port (0: a free one) and the video
// file `video`; keys and video in single quotes, so that backslashes and quotes stay as they are.
inline std::string yamlFor(const std::vector<std::string>& keys, const std::string& extra = "",
                           int port = 0, const std::string& video = "in.mp4") {
  std::string y = "server: rtmp://127.0.0.1:1935/live\nvideo_file_path: " + singleQuoted(video) +
                  "\nprogress_port: " + std::to_string(port) + "\n" + extra + "streamkeys:\n";
  for (const std::string& k : keys) y += "  - " + singleQuoted(k) + "\n";
  return y;
}

// One run of the program.
struct Result {
  int64_t status = -1;  // its exit status; -1 when it did not end by itself
  std::string out;
  std::string err;
};

// A first run with no config.yaml, on every system: whether config.example.yaml is in the working
// folder, whether that folder is the program's own, and the end of the message after "searched
// the working folder DIR".
struct MissingConfigCase {
  bool example, inProgramFolder;
  const char* end;
};
inline constexpr MissingConfigCase kMissingConfigCases[] = {
    {false, false, ", not the program's folder)\n"},
    {true, false,
     ", not the program's folder; copy config.example.yaml to config.yaml and edit it)\n"},
    {false, true, ")\n"},
    {true, true, "; copy config.example.yaml to config.yaml and edit it)\n"},
};
// The fatal message of that case, after its time stamp, for the working folder `folder`.
inline std::string missingConfigMessage(const std::string& folder, const MissingConfigCase& c) {
  return "Error reading config file: open config.yaml: No such file or directory (searched the "
         "working folder " +
         folder + c.end;
}
