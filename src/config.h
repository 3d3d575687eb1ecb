// The configuration file: every setting of a run comes from "config.yaml".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// Where a listener of ours listens: an IP address (empty: loopback, 127.0.0.1 and ::1) and a port.
struct ListenAddress {
  std::string host;
  int port = 0;

  bool operator==(const ListenAddress&) const = default;
};

struct Config {
  std::string Server;
  std::vector<std::string> StreamKeys;
  std::string VideoFilePath;
  std::string ProgressURL;  // read and kept, but the progress address is built from ProgressPort
  int64_t ProgressPort = 0;
  bool PrintReport = false;
  // Seconds an encoder's progress may stand still before the run fails; 0: never.
  int64_t StallSeconds = 0;
  // Where the metrics listener listens (metrics_address, parsed); none: no listener.
  std::optional<ListenAddress> Metrics;
  // Read config.yaml again when it is saved (and, on Linux, on SIGHUP without a terminal), adding,
  // removing and restarting streams as it says.
  bool Reload = false;
  // Each stream's encoder is started again alone when it ends or stalls, after a wait.
  bool RestartStreams = false;

  bool operator==(const Config&) const = default;
};

// Decodes "host:port", "[v6]:port" or ":port" (loopback); the host an IP address or "localhost"
// (loopback), the port 1-65535. Fills *out on success; on failure returns the reason and leaves
// *out untouched.
Error parseListenAddress(std::string_view text, ListenAddress* out);

// Decodes a YAML document into *out. On failure returns the reader's message (line and column)
// and leaves *out untouched.
Error parseConfig(std::string_view text, Config* out);

// The end of the message that configFile is missing from `workingFolder`: which folder was
// searched, that the program's own folder was not (unless it is the working folder) and, when
// config.example.yaml is there, what to do with it.
std::string missingConfigNote(std::string_view workingFolder, bool programFolderToo,
                              bool exampleThere);

// Reads the whole of `file` into *text. On failure returns "open FILE: reason" or "read FILE:
// reason" and leaves *text untouched; *openErrno, when given, is the open's errno (0 if it opened).
Error readWholeFile(const std::string& file, std::string* text, int* openErrno = nullptr);

// Reads and decodes configFile into *out. On failure returns the reason ("open config.yaml: No
// such file or directory", or the decoding message) and leaves *out untouched; a missing file's
// message says whether `programFolder` (the program's own folder, empty when unknown) was
// searched too.
Error readConfig(const std::string& configFile, const std::filesystem::path& programFolder,
                 Config* out);
