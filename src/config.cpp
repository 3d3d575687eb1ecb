// Decodes config.yaml into a Config: which key fills which field, the forms each field takes, and
// the file read. The YAML itself is composed by yaml_reader.
#include "config.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "yaml_reader.h"

namespace {

using Kind = YamlNode::Kind;

// An IPv4 address in dotted decimal, or something that may be an IPv6 one (hexadecimal digits
// and colons, at least two); the listener's own parse has the last word on the latter.
bool looksLikeIp(std::string_view h) {
  if (h.find(':') != std::string_view::npos) {
    size_t colons = 0;
    for (char c : h) {
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
      colons += c == ':';
    }
    return colons >= 2;
  }
  int parts = 0;
  for (size_t start = 0; start <= h.size(); ++parts) {
    size_t dot = std::min(h.find('.', start), h.size());
    std::string_view part = h.substr(start, dot - start);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    start = dot + 1;
  }
  return parts == 4;
}

// The first control character (U+0000 to U+001F, U+007F) of `s`, if it has one. Each is one
// byte in UTF-8, and no byte of a longer character takes these values.
std::optional<unsigned char> controlCharacter(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return c;
  }
  return std::nullopt;
}

std::string mismatch(Kind kind, YamlMark mark, const std::string& key, const char* want) {
  return atMark(
      mark, std::string("cannot decode ") + kindName(kind) + " into " + key + " (" + want + ")");
}

class Decoder {
 public:
  explicit Decoder(const YamlDocument& doc) : doc_(doc) {}

  bool config(Config* out, std::string* err) {
    if (!doc_.root) return true;  // an empty or comments-only file
    const YamlNode& root = doc_.node(*doc_.root);
    if (isNull(root)) return true;
    if (root.kind != Kind::kMapping) {
      *err = mismatch(root.kind, doc_.root->mark, "the configuration", "a mapping");
      return false;
    }
    for (size_t i = 0; i + 1 < root.items.size(); i += 2) {
      const YamlNode& keyNode = doc_.node(root.items[i]);
      if (keyNode.kind != Kind::kScalar || isNull(keyNode)) continue;
      const std::string& key = keyNode.value;
      YamlRef value = root.items[i + 1];
      bool ok = true;
      // An address, a key or a path never holds a control character; one there is nearly
      // always a backslash of a Windows path that double quotes made an escape.
      if (key == "server") {
        ok = text(value, key, &out->Server, err, kNoControl);
      } else if (key == "streamkeys") {
        ok = textList(value, key, &out->StreamKeys, err, kNoControl);
      } else if (key == "video_file_path") {
        ok = text(value, key, &out->VideoFilePath, err, kNoControl);
      } else if (key == "progress_url") {
        ok = text(value, key, &out->ProgressURL, err);
      } else if (key == "progress_port") {
        ok = integer(value, key, &out->ProgressPort, err);
      } else if (key == "print_report") {
        ok = boolean(value, key, &out->PrintReport, err);
      } else if (key == "stall_seconds") {
        ok = seconds(value, key, &out->StallSeconds, err);
      } else if (key == "metrics_address") {
        ok = address(value, key, &out->MetricsAddress, err);
      }
      if (!ok) return false;
    }
    return true;
  }

 private:
  static constexpr bool kNoControl = true;

  // What every field does first: a null leaves the field as it is (true), a node of another kind
  // than `kind` is the error that names `want`; else `decode` takes the node.
  template <typename Decode>
  bool field(YamlRef r, Kind kind, const std::string& key, const char* want, std::string* err,
             Decode decode) const {
    const YamlNode& n = doc_.node(r);
    if (isNull(n)) return true;
    if (n.kind != kind) {
      *err = mismatch(n.kind, r.mark, key, want);
      return false;
    }
    return decode(n);
  }

  bool text(YamlRef r, const std::string& key, std::string* out, std::string* err,
            bool noControl = false) const {
    return field(r, Kind::kScalar, key, "text", err, [&](const YamlNode& n) {
      if (noControl) {
        if (std::optional<unsigned char> c = controlCharacter(n.value)) {
          char code[8];
          std::snprintf(code, sizeof code, "U+%04X", *c);
          // The value itself is not shown: it may be a stream key.
          *err = atMark(r.mark, key + " holds the control character " + code);
          if (n.doubleQuoted) *err += " (" + std::string(kEscapeHint) + ")";
          return false;
        }
      }
      *out = n.value;
      return true;
    });
  }

  bool textList(YamlRef r, const std::string& key, std::vector<std::string>* out, std::string* err,
                bool noControl = false) const {
    return field(r, Kind::kSequence, key, "list of texts", err, [&](const YamlNode& n) {
      std::vector<std::string> list;
      list.reserve(n.items.size());
      const std::string entryKey = key + " entry";
      for (YamlRef item : n.items) {
        std::string entry;
        if (!text(item, entryKey, &entry, err, noControl)) return false;
        list.push_back(std::move(entry));
      }
      *out = std::move(list);
      return true;
    });
  }

  bool integer(YamlRef r, const std::string& key, int64_t* out, std::string* err) const {
    return field(r, Kind::kScalar, key, "integer", err, [&](const YamlNode& n) {
      bool asInt = untyped(n) || hasTag(n, "int") || hasTag(n, "float");
      bool asFloat = untyped(n) || hasTag(n, "float");
      if (asInt) {
        if (std::optional<int64_t> whole = yamlInt(n.value)) {
          *out = *whole;
          return true;
        }
      }
      if (asFloat) {
        // Cut to the whole part, if that part fits; .inf and .nan do not.
        std::optional<double> real = yamlFloat(n.value);
        double whole = real ? std::trunc(*real) : 0;
        if (real && whole >= -0x1p63 && whole < 0x1p63) {
          *out = static_cast<int64_t>(whole);
          return true;
        }
      }
      *err = atMark(r.mark, "cannot decode " + shownScalar(n, "quoted text ") + " into " + key +
                                " (integer)");
      return false;
    });
  }

  // A whole number of seconds, 0 or more: unlike the port, a fraction is refused rather than
  // cut, as "1.5" seconds would not mean what it says.
  bool seconds(YamlRef r, const std::string& key, int64_t* out, std::string* err) const {
    return field(r, Kind::kScalar, key, "whole number of seconds", err, [&](const YamlNode& n) {
      std::optional<int64_t> whole;
      if (untyped(n) || hasTag(n, "int")) whole = yamlInt(n.value);
      if (!whole || *whole < 0) {
        *err = atMark(r.mark, "cannot decode " + shownScalar(n, "quoted text ") + " into " + key +
                                  " (whole number of seconds, 0 or more)");
        return false;
      }
      *out = *whole;
      return true;
    });
  }

  bool address(YamlRef r, const std::string& key, std::string* out, std::string* err) const {
    std::string text;
    if (!this->text(r, key, &text, err, kNoControl)) return false;
    if (text.empty()) return true;
    std::string why;
    if (!parseListenAddress(text, &why)) {
      // The value itself is not shown: a mistake in the file may have made a key part of it.
      *err = atMark(r.mark, key + ": " + why);
      return false;
    }
    *out = text;
    return true;
  }

  bool boolean(YamlRef r, const std::string& key, bool* out, std::string* err) const {
    return field(r, Kind::kScalar, key, "boolean", err, [&](const YamlNode& n) {
      if (untyped(n) || hasTag(n, "bool")) {
        if (std::optional<bool> value = yamlBool(n.value)) {
          *out = *value;
          return true;
        }
      }
      *err = atMark(r.mark,
                    "cannot decode " + shownScalar(n, "quoted ") + " into " + key + " (boolean)");
      return false;
    });
  }

  const YamlDocument& doc_;
};

}  // namespace

std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string* err) {
  const char* kForm = "want host:port, such as 127.0.0.1:9464";
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    *err = kForm;
    return std::nullopt;
  }
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  ListenAddress a;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) {
      *err = "only an IPv6 address goes in brackets";
      return std::nullopt;
    }
  } else if (host.find(':') != std::string_view::npos) {
    *err = "write an IPv6 address in brackets, such as [::1]:9464";
    return std::nullopt;
  }
  if (host != "localhost") a.host = host;
  if (!a.host.empty() && !looksLikeIp(a.host)) {
    // A name would need a resolver, and which of its addresses is meant would be a guess.
    *err = "the host must be an IP address or localhost";
    return std::nullopt;
  }
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || value > 65535) {
      value = -1;
      break;
    }
    value = value * 10 + (c - '0');
  }
  if (port.empty() || value < 1 || value > 65535) {
    *err = "the port must be a number from 1 to 65535";
    return std::nullopt;
  }
  a.port = value;
  return a;
}

bool parseConfig(std::string_view text, Config* out, std::string* err) {
  YamlDocument doc;
  if (!composeYaml(text, &doc, err)) return false;
  Config fresh;
  if (!Decoder(doc).config(&fresh, err)) return false;
  *out = std::move(fresh);
  return true;
}

std::string missingConfigNote(std::string_view workingFolder, bool programFolderToo,
                              bool exampleThere) {
  std::string note = " (searched the working folder ";
  note += workingFolder;
  if (!programFolderToo) note += ", not the program's folder";
  if (exampleThere) note += "; copy config.example.yaml to config.yaml and edit it";
  return note + ")";
}

std::optional<Config> readConfig(const std::string& configFile,
                                 const std::filesystem::path& programFolder, std::string* err) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> f(std::fopen(configFile.c_str(), "rb"));
  if (!f) {
    int openErrno = errno;
    *err = "open " + configFile + ": " + std::strerror(openErrno);
    // The usual mistakes: a config.yaml beside the program, started from another folder, and a
    // first run with only the example there.
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (openErrno == ENOENT && std::filesystem::path(configFile).is_relative() && !ec) {
      std::error_code same;
      bool inOwnFolder =
          !programFolder.empty() && std::filesystem::equivalent(cwd, programFolder, same);
      std::u8string folder = cwd.u8string();
      *err += missingConfigNote(std::string(folder.begin(), folder.end()), inOwnFolder,
                                std::filesystem::exists(cwd / "config.example.yaml", same));
    }
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  if (std::ferror(f.get())) {
    *err = "read " + configFile + ": " + std::strerror(errno);
    return std::nullopt;
  }
  Config cfg;
  if (!parseConfig(text, &cfg, err)) return std::nullopt;
  return cfg;
}
