// Reads "config.yaml" with libyaml: its events are built into a small node tree, which is then
// decoded into a Config. libyaml's types stay in this file; owners free what it allocates.
#include "config.h"

#include <yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "multistream.h"
#include "subprocess.h"

namespace {

// A configuration needs three levels at most. The bound keeps a hostile file cheap: libyaml has
// no limit of its own, and its scanner slows down with the square of the flow nesting.
constexpr int kMaxDepth = 100;

constexpr std::string_view kYamlTag = "tag:yaml.org,2002:";

struct Mark {
  size_t line = 0;  // 1-based, as shown to the user
  size_t column = 0;
};

std::string at(Mark mark, const std::string& msg) {
  return "line " + std::to_string(mark.line) + ", column " + std::to_string(mark.column) + ": " +
         msg;
}

// libyaml counts lines and columns from 0.
Mark markOf(const yaml_mark_t& m) { return {m.line + 1, m.column + 1}; }

// Owns a libyaml parser reading from text, which must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&p_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&p_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &p_; }

 private:
  yaml_parser_t p_{};
  bool ok_ = false;
};

// Owns one event; a zeroed event is safe to delete, so every path may free it.
class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&e_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  yaml_event_t* get() { return &e_; }

 private:
  yaml_event_t e_{};
};

// The line and column of a byte offset in UTF-8 text; columns count characters, as libyaml's do.
Mark markOfOffset(std::string_view text, size_t offset) {
  Mark m{1, 1};
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      m.line++;
      m.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      m.column++;
    }
  }
  return m;
}

// Why a Windows path in double quotes goes wrong, and what to write instead.
constexpr std::string_view kEscapeHint =
    "in double quotes a backslash starts an escape: write the path in single quotes, or without "
    "quotes";

// libyaml's complaints about a backslash escape, which only a double-quoted scalar has.
bool isEscapeProblem(std::string_view problem) {
  return problem == "found unknown escape character" ||
         problem == "did not find expected hexdecimal number" ||
         problem == "found invalid Unicode character escape code";
}

std::string parseError(const yaml_parser_t& p, std::string_view text) {
  std::string problem = p.problem ? p.problem : "unknown error";
  switch (p.error) {
    case YAML_MEMORY_ERROR:
      return "out of memory while reading YAML";
    case YAML_READER_ERROR: {
      // The reader decodes ahead of the scanner, so only the offset tells where it stopped.
      char value[16] = "";
      if (p.problem_value != -1) std::snprintf(value, sizeof value, " (0x%X)", p.problem_value);
      // Bytes that are not UTF-8, or the zero bytes of UTF-16 saved without a byte-order mark:
      // a file saved in another encoding, the usual work of an editor's ANSI or Unicode choice.
      const std::string hint = "; save config.yaml as UTF-8";
      if (p.encoding != YAML_UTF8_ENCODING) {
        return problem + value + " at byte " + std::to_string(p.problem_offset) + hint;
      }
      return at(markOfOffset(text, p.problem_offset), problem + value) + hint;
    }
    default: {
      std::string msg = at(markOf(p.problem_mark), problem);
      if (p.context) {
        Mark c = markOf(p.context_mark);
        msg += std::string(" (") + p.context + " at line " + std::to_string(c.line) + ", column " +
               std::to_string(c.column) + ")";
      }
      if (isEscapeProblem(problem)) msg += "; " + std::string(kEscapeHint);
      return msg;
    }
  }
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

// A use of a node: where an alias stands, it names the node it refers to and its own place.
struct Ref {
  size_t node = 0;
  Mark mark;
};

struct Node {
  enum class Kind { kScalar, kSequence, kMapping } kind = Kind::kScalar;
  std::string value;  // a scalar as written
  std::string tag;    // the explicit tag, empty when there is none
  bool plain = false;
  bool doubleQuoted = false;  // where a backslash starts an escape
  std::vector<Ref> items;     // a mapping's keys and values alternate
};

struct Document {
  std::vector<Node> nodes;
  std::optional<Ref> root;  // none for a stream without documents
};

std::string str(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// Builds the first document of text into *doc. The later documents are parsed too, so that the
// whole file has to be well-formed, but they are not kept.
bool compose(std::string_view text, Document* doc, std::string* err) {
  Parser parser(text);
  if (!parser.ok()) {
    *err = "out of memory while reading YAML";
    return false;
  }
  std::vector<size_t> open;  // the collections being built, innermost last
  std::map<std::string, size_t> anchors;
  int depth = 0;
  bool building = true;

  auto add = [&](Node node, const yaml_char_t* anchor, Mark mark) {
    size_t index = doc->nodes.size();
    doc->nodes.push_back(std::move(node));
    // Registered before the collection's content, as libyaml's own loader does. A collection
    // may thus hold itself; decoding never descends more than two levels, so that is harmless.
    if (anchor) anchors[str(anchor)] = index;
    Ref ref{index, mark};
    if (open.empty()) {
      doc->root = ref;
    } else {
      doc->nodes[open.back()].items.push_back(ref);
    }
    return index;
  };

  for (;;) {
    Event event;
    if (!yaml_parser_parse(parser.get(), event.get())) {
      *err = parseError(*parser.get(), text);
      return false;
    }
    const yaml_event_t& e = *event.get();
    Mark mark = markOf(e.start_mark);
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        return true;
      case YAML_DOCUMENT_END_EVENT:
        building = false;
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (++depth > kMaxDepth) {
          *err = at(mark, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
          return false;
        }
        if (!building) break;
        Node node;
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        node.kind = seq ? Node::Kind::kSequence : Node::Kind::kMapping;
        open.push_back(add(std::move(node),
                           seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor, mark));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --depth;
        if (building) open.pop_back();
        break;
      case YAML_SCALAR_EVENT: {
        if (!building) break;
        Node node;
        node.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        node.tag = str(e.data.scalar.tag);
        node.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        node.doubleQuoted = e.data.scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
        add(std::move(node), e.data.scalar.anchor, mark);
        break;
      }
      case YAML_ALIAS_EVENT: {
        if (!building) break;
        auto it = anchors.find(str(e.data.alias.anchor));
        if (it == anchors.end()) {
          *err = at(mark, "found undefined alias \"" + str(e.data.alias.anchor) + "\"");
          return false;
        }
        Ref ref{it->second, mark};
        if (open.empty()) {
          doc->root = ref;
        } else {
          doc->nodes[open.back()].items.push_back(ref);
        }
        break;
      }
      default:
        break;
    }
  }
}

// The scalar types of YAML 1.1 that the fields need. Each parser takes the exact forms of the
// YAML 1.1 type repository (sexagesimal numbers aside) and nothing else.

bool isNullForm(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> yamlBool(std::string_view s) {
  for (const char* t : {"true", "True", "TRUE", "yes", "Yes", "YES", "y", "Y", "on", "On", "ON"}) {
    if (s == t) return true;
  }
  for (const char* f :
       {"false", "False", "FALSE", "no", "No", "NO", "n", "N", "off", "Off", "OFF"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Decimal with an optional sign, 0x hexadecimal, 0b binary, leading-0 octal, "_" anywhere after
// the first digit; the value must fit a signed 64-bit integer.
std::optional<int64_t> yamlInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : 2;
    s.remove_prefix(2);
    if (s.empty()) return std::nullopt;
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
  } else if (s[0] < '0' || s[0] > '9') {
    return std::nullopt;
  }
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  if (digits.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// [-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)? with at least one digit, .inf and .nan.
std::optional<double> yamlFloat(std::string_view s) {
  for (const char* inf : {".inf", ".Inf", ".INF"}) {
    if (s == inf || s == std::string("+") + inf) return HUGE_VAL;
    if (s == std::string("-") + inf) return -HUGE_VAL;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  std::string clean;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    if (s[i] == '-') clean += '-';
    ++i;
  }
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  bool digit = false;
  if (i < s.size() && isDigit(s[i])) {
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] != '_') clean += s[i];
    }
    digit = true;
  }
  if (i == s.size() || s[i] != '.') return std::nullopt;
  clean += s[i++];
  for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
    if (s[i] != '_') {
      clean += s[i];
      digit = true;
    }
  }
  if (!digit) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += s[i++];
    if (i == s.size() || (s[i] != '-' && s[i] != '+')) return std::nullopt;
    clean += s[i++];
    if (i == s.size()) return std::nullopt;
    for (; i < s.size() && isDigit(s[i]); ++i) clean += s[i];
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (ec != std::errc() || end != clean.data() + clean.size()) return std::nullopt;
  return value;
}

// Plain scalars without a tag get their type from their form; "!" and quoting make text.
bool untyped(const Node& n) { return n.tag.empty() && n.plain; }

bool hasTag(const Node& n, std::string_view type) {
  return n.tag.size() == kYamlTag.size() + type.size() && n.tag.starts_with(kYamlTag) &&
         n.tag.ends_with(type);
}

bool isNull(const Node& n) {
  if (n.kind != Node::Kind::kScalar) return false;
  return hasTag(n, "null") || (untyped(n) && isNullForm(n.value));
}

// How a scalar that does not fit is named in a message: in quotes, after its tag in short form
// if it has one, else after `quotedAs` if it was quoted.
std::string shownScalar(const Node& n, const char* quotedAs) {
  std::string shown = "\"" + n.value + "\"";
  if (!n.tag.empty() && n.tag != "!") {
    if (n.tag.starts_with(kYamlTag)) return "!!" + n.tag.substr(kYamlTag.size()) + " " + shown;
    return n.tag + " " + shown;
  }
  return untyped(n) ? shown : quotedAs + shown;
}

const char* kindName(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kSequence:
      return "a sequence";
    case Node::Kind::kMapping:
      return "a mapping";
    default:
      return "a scalar";
  }
}

std::string mismatch(const Node& n, Mark mark, const std::string& key, const char* want) {
  return at(mark, std::string("cannot decode ") + kindName(n) + " into " + key + " (" + want + ")");
}

class Decoder {
 public:
  explicit Decoder(const Document& doc) : doc_(doc) {}

  bool config(Config* out, std::string* err) {
    if (!doc_.root) return true;  // an empty or comments-only file
    const Node& root = node(*doc_.root);
    if (isNull(root)) return true;
    if (root.kind != Node::Kind::kMapping) {
      *err = mismatch(root, doc_.root->mark, "the configuration", "a mapping");
      return false;
    }
    for (size_t i = 0; i + 1 < root.items.size(); i += 2) {
      const Node& keyNode = node(root.items[i]);
      if (keyNode.kind != Node::Kind::kScalar || isNull(keyNode)) continue;
      const std::string& key = keyNode.value;
      Ref value = root.items[i + 1];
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
  const Node& node(Ref r) const { return doc_.nodes[r.node]; }

  static constexpr bool kNoControl = true;

  bool text(Ref r, const std::string& key, std::string* out, std::string* err,
            bool noControl = false) const {
    const Node& n = node(r);
    if (isNull(n)) return true;
    if (n.kind != Node::Kind::kScalar) {
      *err = mismatch(n, r.mark, key, "text");
      return false;
    }
    if (noControl) {
      if (std::optional<unsigned char> c = controlCharacter(n.value)) {
        char code[8];
        std::snprintf(code, sizeof code, "U+%04X", *c);
        // The value itself is not shown: it may be a stream key.
        *err = at(r.mark, key + " holds the control character " + code);
        if (n.doubleQuoted) *err += " (" + std::string(kEscapeHint) + ")";
        return false;
      }
    }
    *out = n.value;
    return true;
  }

  bool textList(Ref r, const std::string& key, std::vector<std::string>* out, std::string* err,
                bool noControl = false) const {
    const Node& n = node(r);
    if (isNull(n)) return true;
    if (n.kind != Node::Kind::kSequence) {
      *err = mismatch(n, r.mark, key, "list of texts");
      return false;
    }
    std::vector<std::string> list;
    list.reserve(n.items.size());
    const std::string entryKey = key + " entry";
    for (Ref item : n.items) {
      std::string entry;
      if (!text(item, entryKey, &entry, err, noControl)) return false;
      list.push_back(std::move(entry));
    }
    *out = std::move(list);
    return true;
  }

  bool integer(Ref r, const std::string& key, int64_t* out, std::string* err) const {
    const Node& n = node(r);
    if (isNull(n)) return true;
    if (n.kind != Node::Kind::kScalar) {
      *err = mismatch(n, r.mark, key, "integer");
      return false;
    }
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
    *err = at(r.mark,
              "cannot decode " + shownScalar(n, "quoted text ") + " into " + key + " (integer)");
    return false;
  }

  bool boolean(Ref r, const std::string& key, bool* out, std::string* err) const {
    const Node& n = node(r);
    if (isNull(n)) return true;
    if (n.kind != Node::Kind::kScalar) {
      *err = mismatch(n, r.mark, key, "boolean");
      return false;
    }
    if (untyped(n) || hasTag(n, "bool")) {
      if (std::optional<bool> value = yamlBool(n.value)) {
        *out = *value;
        return true;
      }
    }
    *err = at(r.mark, "cannot decode " + shownScalar(n, "quoted ") + " into " + key + " (boolean)");
    return false;
  }

  const Document& doc_;
};

}  // namespace

bool parseConfig(std::string_view text, Config* out, std::string* err) {
  Document doc;
  if (!compose(text, &doc, err)) return false;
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

bool readConfig(const std::string& configFile, std::string* err) {
  std::FILE* f = std::fopen(configFile.c_str(), "rb");
  if (!f) {
    int openErrno = errno;
    *err = "open " + configFile + ": " + std::strerror(openErrno);
    // The usual mistakes: a config.yaml beside the program, started from another folder, and a
    // first run with only the example there.
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (openErrno == ENOENT && std::filesystem::path(configFile).is_relative() && !ec) {
      std::filesystem::path own = programFolder();
      std::error_code same;
      bool inOwnFolder = !own.empty() && std::filesystem::equivalent(cwd, own, same);
      std::u8string folder = cwd.u8string();
      *err += missingConfigNote(std::string(folder.begin(), folder.end()), inOwnFolder,
                                std::filesystem::exists(cwd / "config.example.yaml", same));
    }
    return false;
  }
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  bool failed = std::ferror(f);
  int readErrno = errno;
  std::fclose(f);
  if (failed) {
    *err = "read " + configFile + ": " + std::strerror(readErrno);
    return false;
  }
  return parseConfig(text, &cfg, err);
}
