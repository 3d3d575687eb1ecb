// The configuration file: every setting of a run comes from "config.yaml".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct Config {
  std::string Server;
  std::vector<std::string> StreamKeys;
  std::string VideoFilePath;
  std::string ProgressURL;  // read and kept, but the progress address is built from ProgressPort
  int64_t ProgressPort = 0;
  bool PrintReport = false;

  bool operator==(const Config&) const = default;
};

// Decodes a YAML document into *out. On failure returns false with the reader's message
// (line and column) in *err and leaves *out untouched.
bool parseConfig(std::string_view text, Config* out, std::string* err);

// The end of the message that configFile is missing from `workingFolder`: which folder was
// searched, that the program's own folder was not (unless it is the working folder) and, when
// config.example.yaml is there, what to do with it.
std::string missingConfigNote(std::string_view workingFolder, bool programFolderToo,
                              bool exampleThere);

// Reads and decodes configFile into the process-wide cfg. On failure returns false with the
// reason in *err ("open config.yaml: No such file or directory", or the decoding message) and
// leaves cfg as it was.
bool readConfig(const std::string& configFile, std::string* err);
