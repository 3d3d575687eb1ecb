// The real encoders' reports captured in tests/data by tests/capture_progress.py: read back, and
// taken apart as they arrived, for the replays through the report reader and the endpoint.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "error.h"

namespace capture {

// The key that tests/capture_progress.py gives the encoder.
inline const std::string kKey = "progress-capture";

struct Capture {
  std::string version;              // the first line of the encoder's "-version"
  std::vector<std::string> args;    // its arguments, the ports written as "PORT"
  std::vector<std::string> pieces;  // the request as the listener's recv() calls gave it
  std::string end;   // how it ended: "close" or "reset", then " after the answer" if it came
  std::string body;  // the request body, decoded
};

// Reads a capture file: lines "version TEXT", "arg TEXT", and "piece SECONDS LENGTH",
// "end SECONDS HOW", "body LENGTH", the LENGTH bytes following their line with a line feed.
// On failure returns why the file could not be read, *out then partly filled.
inline Error readCapture(const std::string& path, Capture* out) {
  Capture& c = *out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot open " + path);
  std::string error;
  auto bytes = [&](const std::string& line) {
    size_t n = std::strtoul(line.c_str() + line.rfind(' ') + 1, nullptr, 10);
    std::string b(n, '\0');
    in.read(b.data(), static_cast<std::streamsize>(n));
    if (static_cast<size_t>(in.gcount()) != n || in.get() != '\n') error = "short: " + line;
    return b;
  };
  for (std::string line; error.empty() && std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::string word = line.substr(0, line.find(' '));
    std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
    if (word == "version") {
      c.version = rest;
    } else if (word == "arg") {
      c.args.push_back(rest);
    } else if (word == "piece") {
      c.pieces.push_back(bytes(line));
    } else if (word == "end") {
      c.end = rest.substr(rest.find(' ') + 1);
    } else if (word == "body") {
      c.body = bytes(line);
    } else {
      error = "unknown line: " + line;
    }
  }
  return error.empty() ? Error() : Error(error);
}

// The request head: the bytes up to and with the blank line.
inline std::string headOf(const Capture& c) {
  std::string all;
  for (const std::string& p : c.pieces) all += p;
  size_t end = all.find("\r\n\r\n");
  return end == std::string::npos ? all : all.substr(0, end + 4);
}

// The raw query of the head's request target, as sent.
inline std::string rawQueryOf(const Capture& c) {
  std::string head = headOf(c);
  size_t q = head.find('?'), sp = head.find(' ', head.find(' ') + 1);
  return q == std::string::npos || q > sp ? "" : head.substr(q + 1, sp - q - 1);
}

// What each piece carried of the body, the chunked framing taken off: one entry per piece, ""
// for a piece of head or framing only. Empty when the chunked framing is broken.
inline std::vector<std::string> bodyPieces(const Capture& c) {
  enum { kHead, kSize, kData, kDataEnd, kDone } state = kHead;
  std::string pending;  // an unfinished head or size line
  size_t left = 0;      // bytes of data, or of the CRLF after it, still to come
  std::vector<std::string> out;
  for (const std::string& p : c.pieces) {
    std::string body;
    for (size_t at = 0; at < p.size();) {
      if (state == kHead || state == kSize) {
        pending += p[at++];
        if (state == kHead && pending.size() >= 4 &&
            pending.compare(pending.size() - 4, 4, "\r\n\r\n") == 0) {
          state = kSize, pending.clear();
        } else if (state == kSize && pending.size() >= 2 &&
                   pending.compare(pending.size() - 2, 2, "\r\n") == 0) {
          char* end = nullptr;
          left = std::strtoul(pending.c_str(), &end, 16);
          if (end == pending.c_str()) return {};
          state = left == 0 ? kDone : kData;
          pending.clear();
        }
      } else if (state == kData) {
        size_t n = std::min(left, p.size() - at);
        body.append(p, at, n);
        at += n, left -= n;
        if (left == 0) state = kDataEnd, left = 2;
      } else if (state == kDataEnd) {
        if (p[at++] != "\r\n"[2 - left]) return {};
        if (--left == 0) state = kSize;
      } else {
        ++at;  // the trailer's blank line
      }
    }
    out.push_back(body);
  }
  return out;
}

// The request as ffmpeg.exe writes it under Wine: the head in one write, then each chunk in
// three (its size line, its data, its CRLF), and the last chunk in one.
inline std::vector<std::string> windowsWrites(const Capture& c) {
  std::string all;
  for (const std::string& p : c.pieces) all += p;
  size_t at = all.find("\r\n\r\n");
  if (at == std::string::npos) return {};
  at += 4;
  std::vector<std::string> out{all.substr(0, at)};
  while (at < all.size()) {
    size_t eol = all.find("\r\n", at);
    if (eol == std::string::npos) return {};
    size_t size = std::strtoul(all.c_str() + at, nullptr, 16);
    if (size == 0) {
      out.push_back(all.substr(at));
      break;
    }
    out.push_back(all.substr(at, eol + 2 - at));
    out.push_back(all.substr(eol + 2, size));
    out.push_back(all.substr(eol + 2 + size, 2));
    at = eol + 2 + size + 2;
  }
  return out;
}

// The records that the body's blocks give, worked out plainly from its text, as
// "KEY|fps|bitrate|speed": the latest of each value at each line starting with "progress=".
inline std::vector<std::string> recordsOf(const std::string& body, const std::string& key) {
  std::vector<std::string> out;
  std::string fps, bitrate, speed;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("progress=", 0) == 0)
      out.push_back(key + "|" + fps + "|" + bitrate + "|" + speed);
    if (line.rfind("fps=", 0) == 0) fps = line.substr(4);
    if (line.rfind("bitrate=", 0) == 0) bitrate = line.substr(8);
    if (line.rfind("speed=", 0) == 0) speed = line.substr(6);
  }
  return out;
}

}  // namespace capture
