// The YAML side of the configuration reader: a document composed into a small node tree with
// libyaml, the YAML 1.1 scalar forms as pure functions, and error texts that name their place.
// libyaml's own types stay in yaml_reader.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// A place in the text, 1-based as shown to the user; columns count characters.
struct YamlMark {
  size_t line = 0;
  size_t column = 0;
};

// "line L, column C: " then msg, the form of every message about a place in the file.
std::string atMark(YamlMark mark, std::string_view msg);

// A use of a node: where an alias stands, it names the node it refers to and its own place.
struct YamlRef {
  size_t node = 0;
  YamlMark mark;
};

struct YamlNode {
  enum class Kind { kScalar, kSequence, kMapping } kind = Kind::kScalar;
  std::string value;  // a scalar as written
  std::string tag;    // the explicit tag, empty when there is none
  bool plain = false;
  bool doubleQuoted = false;   // where a backslash starts an escape
  std::vector<YamlRef> items;  // a mapping's keys and values alternate
};

struct YamlDocument {
  std::vector<YamlNode> nodes;
  std::optional<YamlRef> root;  // none for a stream without documents

  const YamlNode& node(YamlRef r) const { return nodes[r.node]; }
};

// Composes the first document of `text` into *doc, aliases resolved to the nodes they name. The
// later documents are parsed too, so that the whole text has to be well-formed, but they are not
// kept. On failure returns libyaml's message and its place (and a hint for the usual causes: a
// backslash escape in double quotes, a file not saved as UTF-8); *doc may then hold part.
Error composeYaml(std::string_view text, YamlDocument* doc);

// Why a Windows path in double quotes goes wrong, and what to write instead.
inline constexpr std::string_view kEscapeHint =
    "in double quotes a backslash starts an escape: write the path in single quotes, or without "
    "quotes";

// The scalar forms of the YAML 1.1 type repository (sexagesimal numbers aside), each exactly
// those forms and nothing else; nullopt for anything else.
bool isNullForm(std::string_view s);
std::optional<bool> yamlBool(std::string_view s);
// Decimal with an optional sign, 0x hexadecimal, 0b binary, leading-0 octal, "_" anywhere after
// the first digit; the value must fit a signed 64-bit integer.
std::optional<int64_t> yamlInt(std::string_view s);
// [-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)? with at least one digit, .inf and .nan.
std::optional<double> yamlFloat(std::string_view s);

// Whether a scalar gets its type from its form: plain and without a tag ("!" and quoting make
// text).
bool untyped(const YamlNode& n);
// Whether the node's tag is the YAML 1.1 type `type` ("int" for tag:yaml.org,2002:int).
bool hasTag(const YamlNode& n, std::string_view type);
// Whether the node is a null: tagged so, or an untyped null form.
bool isNull(const YamlNode& n);
// How a scalar that does not fit is named in a message: in quotes, after its tag in short form
// if it has one, else after `quotedAs` if it was quoted.
std::string shownScalar(const YamlNode& n, const char* quotedAs);
// "a scalar", "a sequence" or "a mapping".
const char* kindName(YamlNode::Kind kind);
