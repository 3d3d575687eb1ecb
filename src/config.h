// The configuration file: every setting of a run comes from "config.yaml".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

// Reads and decodes configFile. On failure returns nothing, with the reason in *err ("open
// config.yaml: No such file or directory", or the decoding message); a missing file's message
// says whether `programFolder` (the program's own folder, empty when unknown) was searched too.
std::optional<Config> readConfig(const std::string& configFile,
                                 const std::filesystem::path& programFolder, std::string* err);
