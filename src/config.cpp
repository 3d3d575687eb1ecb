// Decodes config.yaml into a Config: which key fills which field, the forms each field takes, and
// the file read. The YAML itself is composed by yaml_reader.
#include "config.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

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

  Error config(Config* out) {
    if (!doc_.root) return Error();  // an empty or comments-only file
    const YamlNode& root = doc_.node(*doc_.root);
    if (isNull(root)) return Error();
    if (root.kind != Kind::kMapping) {
      return Error(mismatch(root.kind, doc_.root->mark, "the configuration", "a mapping"));
    }
    for (size_t i = 0; i + 1 < root.items.size(); i += 2) {
      const YamlNode& keyNode = doc_.node(root.items[i]);
      if (keyNode.kind != Kind::kScalar || isNull(keyNode)) continue;
      const std::string& key = keyNode.value;
      YamlRef value = root.items[i + 1];
      Error e;
      // An address, a key or a path never holds a control character; one there is nearly
      // always a backslash of a Windows path that double quotes made an escape.
      if (key == "server") {
        e = text(value, key, &out->Server, kNoControl);
      } else if (key == "streamkeys") {
        e = textList(value, key, &out->StreamKeys, kNoControl);
      } else if (key == "video_file_path") {
        e = text(value, key, &out->VideoFilePath, kNoControl);
      } else if (key == "progress_url") {
        e = text(value, key, &out->ProgressURL);
      } else if (key == "progress_port") {
        e = integer(value, key, &out->ProgressPort);
      } else if (key == "print_report") {
        e = boolean(value, key, &out->PrintReport);
      } else if (key == "restart_streams") {
        e = boolean(value, key, &out->RestartStreams);
      } else if (key == "stall_seconds") {
        e = seconds(value, key, &out->StallSeconds);
      } else if (key == "metrics_address") {
        e = address(value, key, &out->Metrics);
      } else if (key == "reload") {
        e = boolean(value, key, &out->Reload);
      }
      if (e) return e;
    }
    return Error();
  }

 private:
  static constexpr bool kNoControl = true;

  // What every field does first: a null leaves the field as it is (success), a node of another
  // kind than `kind` is the error that names `want`; else `decode` takes the node.
  template <typename Decode>
  Error field(YamlRef r, Kind kind, const std::string& key, const char* want, Decode decode) const {
    const YamlNode& n = doc_.node(r);
    if (isNull(n)) return Error();
    if (n.kind != kind) return Error(mismatch(n.kind, r.mark, key, want));
    return decode(n);
  }

  Error text(YamlRef r, const std::string& key, std::string* out, bool noControl = false) const {
    return field(r, Kind::kScalar, key, "text", [&](const YamlNode& n) {
      if (noControl) {
        if (std::optional<unsigned char> c = controlCharacter(n.value)) {
          char code[8];
          std::snprintf(code, sizeof code, "U+%04X", *c);
          // The value itself is not shown: it may be a stream key.
          std::string why = atMark(r.mark, key + " holds the control character " + code);
          if (n.doubleQuoted) why += " (" + std::string(kEscapeHint) + ")";
          return Error(why);
        }
      }
      *out = n.value;
      return Error();
    });
  }

  Error textList(YamlRef r, const std::string& key, std::vector<std::string>* out,
                 bool noControl = false) const {
    return field(r, Kind::kSequence, key, "list of texts", [&](const YamlNode& n) {
      std::vector<std::string> list;
      list.reserve(n.items.size());
      const std::string entryKey = key + " entry";
      for (YamlRef item : n.items) {
        std::string entry;
        if (Error e = text(item, entryKey, &entry, noControl)) return e;
        list.push_back(std::move(entry));
      }
      *out = std::move(list);
      return Error();
    });
  }

  Error integer(YamlRef r, const std::string& key, int64_t* out) const {
    return field(r, Kind::kScalar, key, "integer", [&](const YamlNode& n) {
      bool asInt = untyped(n) || hasTag(n, "int") || hasTag(n, "float");
      bool asFloat = untyped(n) || hasTag(n, "float");
      if (asInt) {
        if (std::optional<int64_t> whole = yamlInt(n.value)) {
          *out = *whole;
          return Error();
        }
      }
      if (asFloat) {
        // Cut to the whole part, if that part fits; .inf and .nan do not.
        std::optional<double> real = yamlFloat(n.value);
        double whole = real ? std::trunc(*real) : 0;
        if (real && whole >= -0x1p63 && whole < 0x1p63) {
          *out = static_cast<int64_t>(whole);
          return Error();
        }
      }
      return Error(atMark(r.mark, "cannot decode " + shownScalar(n, "quoted text ") + " into " +
                                      key + " (integer)"));
    });
  }

  // A whole number of seconds, 0 or more: unlike the port, a fraction is refused rather than
  // cut, as "1.5" seconds would not mean what it says.
  Error seconds(YamlRef r, const std::string& key, int64_t* out) const {
    return field(r, Kind::kScalar, key, "whole number of seconds", [&](const YamlNode& n) {
      std::optional<int64_t> whole;
      if (untyped(n) || hasTag(n, "int")) whole = yamlInt(n.value);
      if (!whole || *whole < 0) {
        return Error(atMark(r.mark, "cannot decode " + shownScalar(n, "quoted text ") + " into " +
                                        key + " (whole number of seconds, 0 or more)"));
      }
      *out = *whole;
      return Error();
    });
  }

  // Empty text leaves the field as it is, as a null does.
  Error address(YamlRef r, const std::string& key, std::optional<ListenAddress>* out) const {
    std::string text;
    if (Error e = this->text(r, key, &text, kNoControl)) return e;
    if (text.empty()) return Error();
    ListenAddress parsed;
    if (Error e = parseListenAddress(text, &parsed)) {
      // The value itself is not shown: a mistake in the file may have made a key part of it.
      return Error(atMark(r.mark, key + ": " + e.message()));
    }
    *out = parsed;
    return Error();
  }

  Error boolean(YamlRef r, const std::string& key, bool* out) const {
    return field(r, Kind::kScalar, key, "boolean", [&](const YamlNode& n) {
      if (untyped(n) || hasTag(n, "bool")) {
        if (std::optional<bool> value = yamlBool(n.value)) {
          *out = *value;
          return Error();
        }
      }
      return Error(atMark(
          r.mark, "cannot decode " + shownScalar(n, "quoted ") + " into " + key + " (boolean)"));
    });
  }

  const YamlDocument& doc_;
};

}  // namespace

Error parseListenAddress(std::string_view text, ListenAddress* out) {
  const char* kForm = "want host:port, such as 127.0.0.1:9464";
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Error(kForm);
  }
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  ListenAddress a;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) {
      return Error("only an IPv6 address goes in brackets");
    }
  } else if (host.find(':') != std::string_view::npos) {
    return Error("write an IPv6 address in brackets, such as [::1]:9464");
  }
  if (host != "localhost") a.host = host;
  if (!a.host.empty() && !looksLikeIp(a.host)) {
    // A name would need a resolver, and which of its addresses is meant would be a guess.
    return Error("the host must be an IP address or localhost");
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
    return Error("the port must be a number from 1 to 65535");
  }
  a.port = value;
  *out = a;
  return Error();
}

Error parseConfig(std::string_view text, Config* out) {
  YamlDocument doc;
  if (Error e = composeYaml(text, &doc)) return e;
  Config fresh;
  if (Error e = Decoder(doc).config(&fresh)) return e;
  *out = std::move(fresh);
  return Error();
}

std::string missingConfigNote(std::string_view workingFolder, bool programFolderToo,
                              bool exampleThere) {
  std::string note = " (searched the working folder ";
  note += workingFolder;
  if (!programFolderToo) note += ", not the program's folder";
  if (exampleThere) note += "; copy config.example.yaml to config.yaml and edit it";
  return note + ")";
}

Error readWholeFile(const std::string& file, std::string* text, int* openErrno) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  if (openErrno) *openErrno = 0;
  std::unique_ptr<std::FILE, Closer> f(std::fopen(file.c_str(), "rb"));
  if (!f) {
    int e = errno;
    if (openErrno) *openErrno = e;
    return Error("open " + file + ": " + std::strerror(e));
  }
  std::string bytes;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) bytes.append(buf, n);
  if (std::ferror(f.get())) {
    return Error("read " + file + ": " + std::strerror(errno));
  }
  *text = std::move(bytes);
  return Error();
}

Error readConfig(const std::string& configFile, const std::filesystem::path& programFolder,
                 Config* out) {
  std::string text;
  int openErrno = 0;
  if (Error e = readWholeFile(configFile, &text, &openErrno)) {
    std::string why = e.message();
    // The usual mistakes: a config.yaml beside the program, started from another folder, and a
    // first run with only the example there.
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (openErrno == ENOENT && std::filesystem::path(configFile).is_relative() && !ec) {
      std::error_code same;
      bool inOwnFolder =
          !programFolder.empty() && std::filesystem::equivalent(cwd, programFolder, same);
      std::u8string folder = cwd.u8string();
      why += missingConfigNote(std::string(folder.begin(), folder.end()), inOwnFolder,
                               std::filesystem::exists(cwd / "config.example.yaml", same));
    }
    return Error(why);
  }
  return parseConfig(text, out);
}
