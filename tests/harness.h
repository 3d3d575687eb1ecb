// What every test harness of the program needs, on every system: files read and written whole, a
// config.yaml for a list of keys, what one run of the program gave, and what it must never have
// written of a key. No test framework here.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "multistream.h"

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

// A broken-down time of the clock, for the lines that carry one.
inline std::tm timeOf(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// One run of the program.
struct Result {
  int64_t status = -1;  // its exit status; -1 when it did not end by itself
  std::string out;
  std::string err;
};

// The keys of a config.yaml as yamlFor writes them ("  - 'KEY'", '' for a quote).
inline std::vector<std::string> keysOf(const std::string& yaml) {
  std::vector<std::string> keys;
  std::istringstream in(yaml);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  - '", 0) != 0 || line.size() < 6 || line.back() != '\'') continue;
    std::string k = line.substr(5, line.size() - 6);
    for (size_t at = 0; (at = k.find("''", at)) != std::string::npos; ++at) k.erase(at, 1);
    keys.push_back(k);
  }
  return keys;
}

// What the program must never write for `key`: the key whole, the part of it before "?" that
// its label (the program's own keyLabel) hides, and the part from "?" on. Parts shorter than four
// bytes are left out, since they occur in any text.
inline std::vector<std::string> secretsOf(const std::string& key) {
  size_t q = key.find('?');
  std::string shown = key.substr(0, q);
  // What the label shows is the tail it shares with the key.
  std::string label = keyLabel(key);
  size_t visible = 0;
  while (visible < label.size() && visible < shown.size() &&
         label[label.size() - 1 - visible] == shown[shown.size() - 1 - visible])
    ++visible;
  std::vector<std::string> secrets{key, shown.substr(0, shown.size() - visible)};
  if (q != std::string::npos) secrets.push_back(key.substr(q));
  std::vector<std::string> kept;
  for (const std::string& s : secrets) {
    if (s.size() >= 4) kept.push_back(s);
  }
  return kept;
}

// What a run wrote, on standard output or error or in the metrics scraped from it, of a key of
// its config.yaml `yaml`: one entry per secret found, none when it gave nothing away.
inline std::vector<std::string> leakedSecrets(const Result& r, const std::string& yaml,
                                              const std::string& scraped = "") {
  std::vector<std::string> found;
  for (const std::string& key : keysOf(yaml)) {
    for (const std::string& secret : secretsOf(key)) {
      if (r.out.find(secret) != std::string::npos || r.err.find(secret) != std::string::npos ||
          scraped.find(secret) != std::string::npos)
        found.push_back(secret);
    }
  }
  return found;
}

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
