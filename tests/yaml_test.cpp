// The YAML reader: composing a document into nodes, its parse errors with their place and hint,
// and the YAML 1.1 scalar forms.
#include <gtest/gtest.h>

#include <string>

#include "yaml_reader.h"

namespace {

// Aliases name the node of their anchor; only the first document is kept.
TEST(Yaml, Compose) {
  YamlDocument doc;
  ASSERT_EQ(composeYaml("a: &x [b, 'c']\nd: *x\n---\ne: f\n", &doc).message(), "");
  ASSERT_TRUE(doc.root);
  const YamlNode& root = doc.node(*doc.root);
  ASSERT_EQ(root.kind, YamlNode::Kind::kMapping);
  // A mapping keeps keys and values in turn in one list, so two pairs make four items, with the
  // keys at 0 and 2. The pair of the second document would have made it six.
  ASSERT_EQ(root.items.size(), 4u);
  EXPECT_EQ(doc.node(root.items[0]).value, "a");
  EXPECT_EQ(root.items[3].node, root.items[1].node);
  EXPECT_EQ(root.items[3].mark.line, 2u);
  EXPECT_EQ(root.items[3].mark.column, 4u);
  const YamlNode& list = doc.node(root.items[1]);
  ASSERT_EQ(list.kind, YamlNode::Kind::kSequence);
  ASSERT_EQ(list.items.size(), 2u);
  // The value comes without its quotes, so plain is what tells an unquoted word from a quoted one.
  EXPECT_TRUE(doc.node(list.items[0]).plain);
  EXPECT_FALSE(doc.node(list.items[1]).plain);
  EXPECT_EQ(doc.node(list.items[1]).value, "c");

  // A document without content is no error, but it has no root, so a caller must test root before
  // looking up a node.
  YamlDocument none;
  ASSERT_EQ(composeYaml("# only a comment\n", &none).message(), "");
  EXPECT_FALSE(none.root);
}

TEST(Yaml, ParseErrors) {
  static const struct {
    const char* name;
    // A std::string because the UTF-16 row contains null bytes: it is built with its length of 6,
    // where a plain C string would end after the "s".
    std::string yaml;
    const char* want;  // the whole message
  } cases[] = {
      {"bad indentation", "server: a\n  b: c\n",
       "line 2, column 4: mapping values are not allowed in this context"},
      // Typing mistakes that a lenient reader took for a different configuration.
      {"closing double quote forgotten", "server: \"rtmp://x/live\nstreamkeys:\n  - a\n",
       "line 4, column 1: found unexpected end of stream (while scanning a quoted scalar at line "
       "1, column 9)"},
      {"closing single quote forgotten", "server: 'rtmp://x\nstreamkeys:\n  - a\n",
       "line 4, column 1: found unexpected end of stream (while scanning a quoted scalar at line "
       "1, column 9)"},
      {"colon forgotten", "server: rtmp://x\nvideo_file_path v.mp4\n",
       "line 3, column 1: could not find expected ':' (while scanning a simple key at line 2, "
       "column 1)"},
      {"empty flow entry", "streamkeys: [a,,b]\n",
       "line 1, column 16: did not find expected node content (while parsing a flow node at line "
       "1, column 16)"},
      {"bare word after the last entry", "streamkeys: [a]\nprint_report\n",
       "line 3, column 1: could not find expected ':' (while scanning a simple key at line 2, "
       "column 1)"},
      {"tab as indentation", "streamkeys:\n\t- a\n",
       "line 2, column 1: found character that cannot start any token (while scanning for the "
       "next token at line 2, column 1)"},
      {"tab among indented entries", "streamkeys:\n  - a\n\t- b\n",
       "line 3, column 1: found a tab character that violates indentation (while scanning a plain "
       "scalar at line 2, column 5)"},
      {"key indented under a scalar", "server: rtmp://x\n  streamkeys: [a]\n",
       "line 2, column 13: mapping values are not allowed in this context"},
      {"unclosed flow mapping", "extra: {a: 1\nserver: x\n",
       "line 2, column 7: did not find expected ',' or '}' (while parsing a flow mapping at line "
       "1, column 8)"},
      {"entry outdented", "streamkeys:\n  - a\n - b\n",
       "line 3, column 2: did not find expected key (while parsing a block mapping at line 1, "
       "column 1)"},
      {"text after a quoted value", "server: \"a\"b\n",
       "line 1, column 12: did not find expected key (while parsing a block mapping at line 1, "
       "column 1)"},
      {"Windows path in double quotes", "video_file_path: \"C:\\Videos\\loop.mp4\"\n",
       "line 1, column 21: found unknown escape character (while parsing a quoted scalar at line "
       "1, column 18); in double quotes a backslash starts an escape: write the path in single "
       "quotes, or without quotes"},
      {"not UTF-8", "video_file_path: C:\\Vid\xe9os\n",
       "line 1, column 25: invalid trailing UTF-8 octet (0x6F); save config.yaml as UTF-8"},
      {"saved as cp1252", "server: caf\xe9\n",
       "line 1, column 12: incomplete UTF-8 octet sequence; save config.yaml as UTF-8"},
      // What UTF-16 without a byte-order mark looks like to a UTF-8 reader.
      {"saved as UTF-16 without a byte-order mark", std::string("s\0e\0r\0", 6),
       "line 1, column 2: control characters are not allowed (0x0); save config.yaml as UTF-8"},
      {"Windows path with \\u in double quotes", "video_file_path: \"C:\\Users\\me\\v.mp4\"\n",
       "line 1, column 23: did not find expected hexdecimal number (while parsing a quoted scalar "
       "at line 1, column 18); in double quotes a backslash starts an escape: write the path in "
       "single quotes, or without quotes"},
      {"Windows path with \\x in double quotes", "video_file_path: \"D:\\xfiles\\v.mp4\"\n",
       "line 1, column 23: did not find expected hexdecimal number (while parsing a quoted scalar "
       "at line 1, column 18); in double quotes a backslash starts an escape: write the path in "
       "single quotes, or without quotes"},
      {"malformed later document", "server: x\n--- [\n",
       "line 3, column 1: did not find expected node content (while parsing a flow node at line 3, "
       "column 1)"},
      {"101 levels", "extra: " + std::string(100, '['),
       "line 1, column 107: nesting deeper than 100 levels"},
      {"undefined alias", "server: *nope\n", "line 1, column 9: found undefined alias \"nope\""},
  };
  // The malformed later document must fail too: only the first is kept, but the parser still reads
  // to the end of the text.
  for (const auto& c : cases) {
    YamlDocument doc;
    Error e = composeYaml(c.yaml, &doc);
    EXPECT_TRUE(e) << c.name;
    EXPECT_EQ(e.message(), c.want) << c.name;
  }
}

// A hostile file must give an error, never exhaust the stack.
TEST(Yaml, DeepNestingIsAnError) {
  // The depth is tried at the root, under a key and with mappings, as each opens its levels
  // differently. Just the presence of an error is checked here; its wording is fixed by the 101
  // levels above.
  for (const std::string& doc :
       {std::string(100000, '['), "streamkeys: " + std::string(100000, '['),
        "server: " + std::string(50000, '{')}) {
    YamlDocument got;
    Error e = composeYaml(doc, &got);
    // Only the start of the text is shown, or a failure would print up to 100,000 brackets.
    EXPECT_TRUE(e) << doc.substr(0, 20);
    EXPECT_FALSE(e.message().empty());
  }
}

// Each word is accepted in lower case, capitalised or in capitals, and in no other mixture.
TEST(Yaml, BooleanForms) {
  for (const char* t : {"true", "True", "TRUE", "yes", "Yes", "YES", "y", "Y", "on", "On", "ON"}) {
    EXPECT_EQ(yamlBool(t), true) << t;
  }
  for (const char* f :
       {"false", "False", "FALSE", "no", "No", "NO", "n", "N", "off", "Off", "OFF"}) {
    // The comparison is with false itself, because a word that is not recognised gives an empty
    // optional, which a mere test for "not true" would let through.
    EXPECT_EQ(yamlBool(f), false) << f;
  }
  // Anything else gives no value rather than false, so a caller can tell a wrong word from a "no".
  // Nothing is trimmed: "yes" with a space after it is already another word.
  for (const char* other : {"tRue", "1", "", "yes "})
    EXPECT_EQ(yamlBool(other), std::nullopt) << other;
}

}  // namespace
