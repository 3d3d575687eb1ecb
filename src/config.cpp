// Reads "config.yaml" with yaml-cpp. yaml-cpp throws; nothing it throws leaves this file.
#include "config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "multistream.h"

namespace {

// yaml-cpp counts lines and columns from 0.
std::string at(const YAML::Mark& mark, const std::string& msg) {
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
         ": " + msg;
}

const char* kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "a scalar";
  }
}

std::string mismatch(const YAML::Node& node, const std::string& key, const char* want) {
  return at(node.Mark(),
            std::string("cannot decode ") + kindName(node) + " into " + key + " (" + want + ")");
}

// A plain scalar has the non-specific tag "?"; a quoted one has "!", and is always text.
bool isPlain(const YAML::Node& node) { return node.Tag() == "?"; }

bool decodeText(const YAML::Node& node, const std::string& key, std::string* out,
                std::string* err) {
  if (node.IsNull()) return true;
  if (!node.IsScalar()) {
    *err = mismatch(node, key, "text");
    return false;
  }
  *out = node.Scalar();
  return true;
}

bool decodeTextList(const YAML::Node& node, const std::string& key, std::vector<std::string>* out,
                    std::string* err) {
  if (node.IsNull()) return true;
  if (!node.IsSequence()) {
    *err = mismatch(node, key, "list of texts");
    return false;
  }
  std::vector<std::string> list;
  list.reserve(node.size());
  for (const YAML::Node& item : node) {
    std::string text;
    if (!decodeText(item, key + " entry", &text, err)) return false;
    list.push_back(std::move(text));
  }
  *out = std::move(list);
  return true;
}

bool decodeInt(const YAML::Node& node, const std::string& key, int64_t* out, std::string* err) {
  if (node.IsNull()) return true;
  if (!node.IsScalar() || !isPlain(node)) {
    *err = node.IsScalar() ? at(node.Mark(), "cannot decode quoted text \"" + node.Scalar() +
                                                 "\" into " + key + " (integer)")
                           : mismatch(node, key, "integer");
    return false;
  }
  long long whole;
  if (YAML::convert<long long>::decode(node, whole)) {
    *out = whole;
    return true;
  }
  // A floating-point number is cut to its whole part, if that part fits.
  double real;
  if (YAML::convert<double>::decode(node, real) && std::isfinite(real) && real > -9.3e18 &&
      real < 9.3e18) {
    *out = static_cast<int64_t>(std::trunc(real));
    return true;
  }
  *err = at(node.Mark(), "cannot decode \"" + node.Scalar() + "\" into " + key + " (integer)");
  return false;
}

bool decodeBool(const YAML::Node& node, const std::string& key, bool* out, std::string* err) {
  if (node.IsNull()) return true;
  bool value;
  if (node.IsScalar() && isPlain(node) && YAML::convert<bool>::decode(node, value)) {
    *out = value;
    return true;
  }
  *err = node.IsScalar()
             ? at(node.Mark(), "cannot decode " + std::string(isPlain(node) ? "" : "quoted ") +
                                   "\"" + node.Scalar() + "\" into " + key + " (boolean)")
             : mismatch(node, key, "boolean");
  return false;
}

bool decodeConfig(const YAML::Node& root, Config* out, std::string* err) {
  if (root.IsNull()) return true;  // an empty or comments-only file
  if (!root.IsMap()) {
    *err = at(root.Mark(), std::string("cannot decode ") + kindName(root) +
                               " into the configuration (a mapping)");
    return false;
  }
  for (const auto& entry : root) {
    const YAML::Node& keyNode = entry.first;
    const YAML::Node& value = entry.second;
    if (!keyNode.IsScalar()) continue;
    const std::string& key = keyNode.Scalar();
    bool ok = true;
    if (key == "server") {
      ok = decodeText(value, key, &out->Server, err);
    } else if (key == "streamkeys") {
      ok = decodeTextList(value, key, &out->StreamKeys, err);
    } else if (key == "video_file_path") {
      ok = decodeText(value, key, &out->VideoFilePath, err);
    } else if (key == "progress_url") {
      ok = decodeText(value, key, &out->ProgressURL, err);
    } else if (key == "progress_port") {
      ok = decodeInt(value, key, &out->ProgressPort, err);
    } else if (key == "print_report") {
      ok = decodeBool(value, key, &out->PrintReport, err);
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool parseConfig(std::string_view text, Config* out, std::string* err) {
  Config fresh;
  try {
    if (!decodeConfig(YAML::Load(std::string(text)), &fresh, err)) return false;
  } catch (const YAML::Exception& e) {
    *err = e.mark.is_null() ? e.msg : at(e.mark, e.msg);
    return false;
  } catch (const std::exception& e) {
    *err = e.what();
    return false;
  }
  *out = std::move(fresh);
  return true;
}

bool readConfig(const std::string& configFile, std::string* err) {
  std::FILE* f = std::fopen(configFile.c_str(), "rb");
  if (!f) {
    *err = "open " + configFile + ": " + std::strerror(errno);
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
