// What the parts of the program share: the progress record, the way a stream key is shown, and
// the fatal report.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// The latest figures of one stream, always passed and stored as a copy.
struct streamData {
  std::string streamKey;
  std::string fps;
  std::string bitrate;
  std::string speed;
};

// A stream key as it may be shown: the part before the first "?", every character (UTF-8 code
// point) but the last four replaced by "*". The whole key is a secret and is never shown.
std::string keyLabel(std::string_view key);

// "YYYY/MM/DD HH:MM:SS message", with a line end unless the message has one.
std::string fatalLine(std::string_view message, const std::tm& local);

// Writes fatalLine for the local time now to standard error in one write, and goes on: a line
// about one stream that the run survives.
void logLine(std::string_view message);

// Writes fatalLine for the local time now to standard error in one write and ends the process
// at once with status 1. Nothing is cleaned up: other threads are still running.
[[noreturn]] void fatal(std::string_view message);
