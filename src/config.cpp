// Decodes config.yaml into a Config: which key fills which field, the forms each field takes, and
// the file read. The YAML itself is composed by yaml_reader.
#include "config.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "yaml_reader.h"

namespace {

using Kind = YamlNode::Kind;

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
