// The YAML reader behind config.yaml: libyaml's events built into a small node tree, and the
// scalar forms of YAML 1.1. libyaml's types stay in this file; owners free what it allocates.
#include "yaml_reader.h"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "utf8.h"

namespace {

// A configuration needs three levels at most. The bound keeps a hostile file cheap: libyaml has
// no limit of its own, and its scanner slows down with the square of the flow nesting.
constexpr int kMaxDepth = 100;

constexpr std::string_view kYamlTag = "tag:yaml.org,2002:";

std::string place(YamlMark mark) {
  return "line " + std::to_string(mark.line) + ", column " + std::to_string(mark.column);
}

// libyaml counts lines and columns from 0.
YamlMark markOf(const yaml_mark_t& m) { return {m.line + 1, m.column + 1}; }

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
YamlMark markOfOffset(std::string_view text, size_t offset) {
  YamlMark m{1, 1};
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      m.line++;
      m.column = 1;
    } else if (!isUtf8Continuation(c)) {
      m.column++;
    }
  }
  return m;
}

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
      return atMark(markOfOffset(text, p.problem_offset), problem + value) + hint;
    }
    default: {
      std::string msg = atMark(markOf(p.problem_mark), problem);
      if (p.context)
        msg += std::string(" (") + p.context + " at " + place(markOf(p.context_mark)) + ")";
      if (isEscapeProblem(problem)) msg += "; " + std::string(kEscapeHint);
      return msg;
    }
  }
}

std::string str(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

}  // namespace

std::string atMark(YamlMark mark, std::string_view msg) {
  return place(mark) + ": " + std::string(msg);
}

Error composeYaml(std::string_view text, YamlDocument* doc) {
  Parser parser(text);
  if (!parser.ok()) {
    return Error("out of memory while reading YAML");
  }
  std::vector<size_t> open;  // the collections being built, innermost last
  std::map<std::string, size_t> anchors;
  int depth = 0;
  bool building = true;

  // A node, or an alias of one, goes into the collection being built, or is the root.
  auto attach = [&](YamlRef ref) {
    if (open.empty()) {
      doc->root = ref;
    } else {
      doc->nodes[open.back()].items.push_back(ref);
    }
  };
  auto add = [&](YamlNode node, const yaml_char_t* anchor, YamlMark mark) {
    size_t index = doc->nodes.size();
    doc->nodes.push_back(std::move(node));
    // Registered before the collection's content, as libyaml's own loader does. A collection
    // may thus hold itself; decoding never descends more than two levels, so that is harmless.
    if (anchor) anchors[str(anchor)] = index;
    attach({index, mark});
    return index;
  };

  for (;;) {
    Event event;
    if (!yaml_parser_parse(parser.get(), event.get())) {
      return Error(parseError(*parser.get(), text));
    }
    const yaml_event_t& e = *event.get();
    YamlMark mark = markOf(e.start_mark);
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        return Error();
      case YAML_DOCUMENT_END_EVENT:
        building = false;
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (++depth > kMaxDepth) {
          return Error(
              atMark(mark, "nesting deeper than " + std::to_string(kMaxDepth) + " levels"));
        }
        if (!building) break;
        YamlNode node;
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        node.kind = seq ? YamlNode::Kind::kSequence : YamlNode::Kind::kMapping;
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
        YamlNode node;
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
          return Error(atMark(mark, "found undefined alias \"" + str(e.data.alias.anchor) + "\""));
        }
        attach({it->second, mark});
        break;
      }
      default:
        break;
    }
  }
}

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

bool untyped(const YamlNode& n) { return n.tag.empty() && n.plain; }

bool hasTag(const YamlNode& n, std::string_view type) {
  return n.tag.size() == kYamlTag.size() + type.size() && n.tag.starts_with(kYamlTag) &&
         n.tag.ends_with(type);
}

bool isNull(const YamlNode& n) {
  if (n.kind != YamlNode::Kind::kScalar) return false;
  return hasTag(n, "null") || (untyped(n) && isNullForm(n.value));
}

std::string shownScalar(const YamlNode& n, const char* quotedAs) {
  std::string shown = "\"" + n.value + "\"";
  if (!n.tag.empty() && n.tag != "!") {
    if (n.tag.starts_with(kYamlTag)) return "!!" + n.tag.substr(kYamlTag.size()) + " " + shown;
    return n.tag + " " + shown;
  }
  return untyped(n) ? shown : quotedAs + shown;
}

const char* kindName(YamlNode::Kind kind) {
  switch (kind) {
    case YamlNode::Kind::kSequence:
      return "a sequence";
    case YamlNode::Kind::kMapping:
      return "a mapping";
    default:
      return "a scalar";
  }
}
