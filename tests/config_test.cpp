// Reading config.yaml: the documents and value forms each field takes, the decoding errors, the
// file itself. The YAML forms and parse errors themselves are yaml_test.cpp's.
#include "config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "multistream.h"

// A record as a failing case shows it.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{Server \"" << c.Server << "\", StreamKeys [";
  // The separator goes in front of each key but the first, so keys a and b come out as "a", "b"
  // and an empty list as plain []. The quotes make an empty key visible as "", which matters
  // because a null list entry is read as empty text.
  for (size_t i = 0; i < c.StreamKeys.size(); ++i) {
    *os << (i ? ", \"" : "\"") << c.StreamKeys[i] << "\"";
  }
  *os << "], VideoFilePath \"" << c.VideoFilePath << "\", ProgressURL \"" << c.ProgressURL
      << "\", ProgressPort " << c.ProgressPort << ", PrintReport " << c.PrintReport
      << ", StallSeconds " << c.StallSeconds << ", Metrics ";
  // Metrics is an optional, so it has to be tested before its host and port are read. The two ways
  // of having no host stay distinct in the output: an address given by port alone shows {"",
  // 9464}, while no address at all shows none.
  if (c.Metrics) {
    *os << "{\"" << c.Metrics->host << "\", " << c.Metrics->port << "}";
  } else {
    *os << "none";
  }
  *os << ", RestartStreams " << c.RestartStreams << ", Reload " << c.Reload << "}";
}

namespace {

// Builds an expected record from the defaults plus the few fields a case is about. The parameter
// is a plain function pointer, so only lambdas that capture nothing can be passed. Fields the
// lambda leaves alone keep their defaults, and the comparison of whole records then also catches a
// parser that changes something it should not.
Config with(void (*set)(Config&)) {
  Config c;
  set(c);
  return c;
}

// Each document must parse without error and give exactly the wanted record. Because whole records
// are compared, a case such as the misspelt keys proves two things at once: that the parse
// succeeds, and that nothing from the skipped keys ends up in a field.
TEST(ParseConfig, Documents) {
  static const struct {
    const char* name;
    // A std::string rather than a literal, because the nesting case builds its text: 99 opening
    // brackets inside the top mapping make 100 levels, the deepest this table expects to be
    // accepted.
    std::string yaml;
    // The complete record after the parse, not just the field under test. Config{} therefore means
    // that every field is at its default, which is how null, off and unknown keys are checked.
    Config want;
  } cases[] = {
      {"empty file", "", Config{}},
      {"comments only", "# nothing here\n  # still nothing\n", Config{}},
      {"null document", "~\n", Config{}},
      {"full",
       "server: rtmp://live.example.com/app\n"
       "streamkeys:\n  - key-one\n  - \"key two\"\n"
       "video_file_path: C:\\videos\\loop.mp4\n"
       "progress_url: http://ignored/\n"
       "progress_port: 8080\n"
       "print_report: true\n",
       Config{.Server = "rtmp://live.example.com/app",
              .StreamKeys = {"key-one", "key two"},
              .VideoFilePath = "C:\\videos\\loop.mp4",
              .ProgressURL = "http://ignored/",
              .ProgressPort = 8080,
              .PrintReport = true,
              .StallSeconds = 0,
              .Metrics = std::nullopt}},
      {"misspelt and unknown keys skipped", "Server: x\nstream_keys: [a]\nextra: {a: 1}\n",
       Config{}},
      {"bare number as text", "server: 12345\nstreamkeys: [007, 1.50, true]\n", with([](Config& c) {
         // Text fields keep a bare scalar as it is spelled. If the value went through a number
         // first, 007 would become 7 and 1.50 would lose its last zero, and a stream key would
         // silently change.
         c.Server = "12345";
         c.StreamKeys = {"007", "1.50", "true"};
       })},
      {"nulls leave fields empty",
       "server: ~\nstreamkeys: null\nvideo_file_path:\nprogress_port: ~\nprint_report: null\n",
       Config{}},
      {"null list entry is empty text", "streamkeys: [a, ~, b]\n", with([](Config& c) {
         // The null keeps its place as an empty text, so the list still has three entries.
         // Dropping it would move b from the third position to the second.
         c.StreamKeys = {"a", "", "b"};
       })},
      {"quoted null is text", "server: \"~\"\n", with([](Config& c) { c.Server = "~"; })},
      {"duplicated keys kept", "streamkeys: [k, k]\n", with([](Config& c) {
         // Equal keys are not merged: two entries stay two entries, and the run later starts one
         // encoder for each.
         c.StreamKeys = {"k", "k"};
       })},
      {"empty list", "streamkeys: []\n", Config{}},
      {"float port cut", "progress_port: 8080.7\n", with([](Config& c) { c.ProgressPort = 8080; })},
      {"negative float port cut toward zero", "progress_port: -1.9\n",
       with([](Config& c) { c.ProgressPort = -1; })},
      {"hex port", "progress_port: 0x1F90\n", with([](Config& c) { c.ProgressPort = 8080; })},
      {"big port kept", "progress_port: 9223372036854775807\n",
       with([](Config& c) { c.ProgressPort = INT64_MAX; })},
      {"yes", "print_report: yes\n", with([](Config& c) { c.PrintReport = true; })},
      {"On", "print_report: On\n", with([](Config& c) { c.PrintReport = true; })},
      {"Y", "print_report: Y\n", with([](Config& c) { c.PrintReport = true; })},
      {"OFF", "print_report: OFF\n", Config{}},
      {"restart_streams", "restart_streams: true\n",
       with([](Config& c) { c.RestartStreams = true; })},
      {"restart_streams off", "restart_streams: false\n", Config{}},
      {"last duplicate mapping key wins", "server: a\nserver: b\n",
       with([](Config& c) { c.Server = "b"; })},
      {"first document is the configuration", "server: a\n---\nserver: b\n",
       with([](Config& c) { c.Server = "a"; })},
      {"comments after values", "server: rtmp://x # the server\nstreamkeys: [a] # one\n",
       with([](Config& c) {
         c.Server = "rtmp://x";
         c.StreamKeys = {"a"};
       })},
      {"other null forms",
       "server: Null\nstreamkeys: NULL\nstreamkeys: !!null ''\nprogress_port: !!null ~\n",
       Config{}},
      {"tagged texts", "server: !!str ~\nstreamkeys: [!!int 12, ! x]\nvideo_file_path: !local v\n",
       with([](Config& c) {
         // For a text field the tag does not change the spelling, but it can decide whether the
         // value is null: a bare ~ would leave Server empty, while !!str ~ is the text "~". Even
         // !!int 12 and a local tag are taken as text here, whereas a local tag on the port is an
         // error.
         c.Server = "~";
         c.StreamKeys = {"12", "x"};
         c.VideoFilePath = "v";
       })},
      {"!!int port", "progress_port: !!int 8080\n", with([](Config& c) { c.ProgressPort = 8080; })},
      {"!!int on a quoted port", "progress_port: !!int '8080'\n",
       with([](Config& c) { c.ProgressPort = 8080; })},
      {"!!float port cut", "progress_port: !!float 8080.9\n",
       with([](Config& c) { c.ProgressPort = 8080; })},
      {"!!bool report", "print_report: !!bool yes\n",
       with([](Config& c) { c.PrintReport = true; })},
      {"alias of a list", "keys: &k [a, b]\nstreamkeys: *k\n", with([](Config& c) {
         // The anchor sits under a key that the configuration does not know. Skipping such a key
         // must not lose its anchors, or the alias in streamkeys would have nothing to refer to.
         c.StreamKeys = {"a", "b"};
       })},
      {"alias of a scalar",
       "x: &s rtmp://x\nserver: *s\nstreamkeys: [*s, b]\n"
       "print_report: &t on\nvideo_file_path: *t\np: &p 0x50\nprogress_port: *p\nprogress_url: "
       "*p\n",
       Config{.Server = "rtmp://x",
              .StreamKeys = {"rtmp://x", "b"},
              .VideoFilePath = "on",
              .ProgressURL = "0x50",
              .ProgressPort = 80,
              .PrintReport = true,
              .StallSeconds = 0,
              .Metrics = std::nullopt}},
      {"stall and metrics", "stall_seconds: 60\nmetrics_address: \"127.0.0.1:9464\"\n",
       with([](Config& c) {
         // Both fields are set from one document, so this case also shows that a quoted address is
         // taken; the quotes matter for the port and for stall_seconds, which refuse quoted text.
         c.StallSeconds = 60;
         c.Metrics = ListenAddress{"127.0.0.1", 9464};
       })},
      {"stall off", "stall_seconds: 0\n", Config{}},
      {"reload on", "reload: true\n", with([](Config& c) { c.Reload = true; })},
      {"reload off", "reload: off\n", Config{}},
      {"null stall and metrics", "stall_seconds: ~\nmetrics_address:\n", Config{}},
      {"hex stall", "stall_seconds: 0x3c\n", with([](Config& c) { c.StallSeconds = 60; })},
      {"!!int stall", "stall_seconds: !!int '5'\n", with([](Config& c) { c.StallSeconds = 5; })},
      {"metrics on every interface", "metrics_address: 0.0.0.0:9464\n", with([](Config& c) {
         c.Metrics = ListenAddress{"0.0.0.0", 9464};
       })},
      {"metrics on IPv6", "metrics_address: '[::1]:9464'\n", with([](Config& c) {
         // The brackets only separate the address from the port and are not kept: [::1]:9464 gives
         // host ::1 and port 9464. The YAML quotes are needed because a bare [ would start a list.
         c.Metrics = ListenAddress{"::1", 9464};
       })},
      {"metrics on loopback by port alone", "metrics_address: ':9464'\n", with([](Config& c) {
         c.Metrics = ListenAddress{"", 9464};
       })},
      {"metrics on localhost is loopback, as a port alone", "metrics_address: localhost:09464\n",
       with([](Config& c) {
         // The name localhost is stored as an empty host, the same record that :9464 gives, so
         // later code has one form of loopback to handle. The port is read as decimal in spite of
         // its leading zero: 09464 is 9464, whereas progress_port refuses 08.
         c.Metrics = ListenAddress{"", 9464};
       })},
      {"100 levels are allowed",
       "extra: " + std::string(99, '[') + std::string(99, ']') + "\nserver: x\n",
       with([](Config& c) { c.Server = "x"; })},
  };
  for (const auto& c : cases) {
    Config got;
    // A value that no case expects. A successful parse must replace the whole record, so even a
    // document that never mentions server has to turn this into an empty text; merging into the
    // old record would leave it standing.
    got.Server = "untouched";
    // Comparing the message with an empty text, instead of only testing for an error, puts the
    // parser's complaint in the test output. The assertion also ends the test here, so a record
    // from a failed parse is never compared.
    ASSERT_EQ(parseConfig(c.yaml, &got).message(), "") << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Text that no address, key or path holds is still taken where nothing is built from it.
TEST(ParseConfig, ControlCharactersElsewhere) {
  Config got;
  // The doubled backslashes leave the escapes to the YAML reader, which turns \t into a tab. The
  // tab passes in progress_url and under an unknown key; the same character in server, a stream
  // key or the video path is an error.
  ASSERT_EQ(
      parseConfig("progress_url: \"a\\tb\"\nextra: \"\\t\"\nserver: \"rtmp://x/\\u00e9\"\n", &got)
          .message(),
      "");
  EXPECT_EQ(got.ProgressURL, "a\tb");
  EXPECT_EQ(got.Server, "rtmp://x/\xc3\xa9");
}

// Covers wrong kinds of value, quoted or tagged numbers and booleans, bad addresses and control
// characters. The hint about backslashes is expected only for values in double quotes, the one
// style in which YAML has escapes; a literal block or single quotes give the message without it.
TEST(ParseConfig, Errors) {
  static const struct {
    const char* name;
    std::string yaml;
    const char* want;  // the whole message
  } cases[] = {
      {"quoted yes", "print_report: \"yes\"\n",
       "line 1, column 15: cannot decode quoted \"yes\" into print_report (boolean)"},
      {"not a boolean", "print_report: maybe\n",
       "line 1, column 15: cannot decode \"maybe\" into print_report (boolean)"},
      {"mixed-case boolean", "print_report: tRue\n",
       "line 1, column 15: cannot decode \"tRue\" into print_report (boolean)"},
      {"quoted reload", "reload: 'on'\n",
       "line 1, column 9: cannot decode quoted \"on\" into reload (boolean)"},
      {"number as boolean", "print_report: 1\n",
       "line 1, column 15: cannot decode \"1\" into print_report (boolean)"},
      {"restart_streams as a number", "restart_streams: 1\n",
       "line 1, column 18: cannot decode \"1\" into restart_streams (boolean)"},
      {"restart_streams quoted", "restart_streams: 'on'\n",
       "line 1, column 18: cannot decode quoted \"on\" into restart_streams (boolean)"},
      {"quoted port", "progress_port: '8080'\n",
       "line 1, column 16: cannot decode quoted text \"8080\" into progress_port (integer)"},
      {"text port", "progress_port: http\n",
       "line 1, column 16: cannot decode \"http\" into progress_port (integer)"},
      {"infinite port", "progress_port: .inf\n",
       "line 1, column 16: cannot decode \".inf\" into progress_port (integer)"},
      {"port too big", "progress_port: 1e30\n",
       "line 1, column 16: cannot decode \"1e30\" into progress_port (integer)"},
      {"sequence port", "progress_port: [1]\n",
       "line 1, column 16: cannot decode a sequence into progress_port (integer)"},
      {"sequence for server", "server:\n  - a\n",
       "line 2, column 3: cannot decode a sequence into server (text)"},
      {"mapping for video", "video_file_path: {a: b}\n",
       "line 1, column 18: cannot decode a mapping into video_file_path (text)"},
      {"scalar for streamkeys", "streamkeys: abc\n",
       "line 1, column 13: cannot decode a scalar into streamkeys (list of texts)"},
      {"nested list in streamkeys", "streamkeys: [a, [b]]\n",
       "line 1, column 17: cannot decode a sequence into streamkeys entry (text)"},
      {"top-level sequence", "- a\n- b\n",
       "line 1, column 1: cannot decode a sequence into the configuration (a mapping)"},
      {"top-level scalar", "hello\n",
       "line 1, column 1: cannot decode a scalar into the configuration (a mapping)"},
      // The reader's own messages come through unchanged; yaml_test.cpp has the others.
      {"malformed", "server: [a\n",
       "line 2, column 1: did not find expected ',' or ']' (while parsing a flow sequence at line "
       "1, column 9)"},
      // "\t" and "\n" are valid escapes: the path would silently become another one.
      {"tab escape in a double-quoted path", "video_file_path: \"C:\\temp\\new.mp4\"\n",
       "line 1, column 18: video_file_path holds the control character U+0009 (in double quotes a "
       "backslash starts an escape: write the path in single quotes, or without quotes)"},
      {"escape in a double-quoted server", "server: \"rtmp://x/live\\a\"\n",
       "line 1, column 9: server holds the control character U+0007 (in double quotes a "
       "backslash starts an escape: write the path in single quotes, or without quotes)"},
      {"escape in a double-quoted key", "streamkeys: [ok, \"ab\\rcd\"]\n",
       "line 1, column 18: streamkeys entry holds the control character U+000D (in double quotes "
       "a backslash starts an escape: write the path in single quotes, or without quotes)"},
      {"NUL escape in a key", "streamkeys:\n  - \"k\\0\"\n",
       "line 2, column 5: streamkeys entry holds the control character U+0000 (in double quotes a "
       "backslash starts an escape: write the path in single quotes, or without quotes)"},
      // Written as they are, no escape involved: no hint about quotes.
      {"DEL escape in a server", "server: \"rtmp://x/\\x7f\"\n",
       "line 1, column 9: server holds the control character U+007F (in double quotes a "
       "backslash starts an escape: write the path in single quotes, or without quotes)"},
      {"line break kept by a literal block", "video_file_path: |\n  a\n  b\n",
       "line 1, column 18: video_file_path holds the control character U+000A"},
      {"tab inside a single-quoted path", "video_file_path: 'in\t.mp4'\n",
       "line 1, column 18: video_file_path holds the control character U+0009"},
      {"alias of a list for server", "k: &k [a]\nserver: *k\n",
       "line 2, column 9: cannot decode a sequence into server (text)"},
      {"list holding itself", "streamkeys: &s [a, *s]\n",
       "line 1, column 20: cannot decode a sequence into streamkeys entry (text)"},
      {"!!str port", "progress_port: !!str 8080\n",
       "line 1, column 16: cannot decode !!str \"8080\" into progress_port (integer)"},
      {"! port", "progress_port: ! 8080\n",
       "line 1, column 16: cannot decode quoted text \"8080\" into progress_port (integer)"},
      {"!!int with a fraction", "progress_port: !!int 8080.5\n",
       "line 1, column 16: cannot decode !!int \"8080.5\" into progress_port (integer)"},
      {"local tag port", "progress_port: !port 8080\n",
       "line 1, column 16: cannot decode !port \"8080\" into progress_port (integer)"},
      {"!!str yes", "print_report: !!str yes\n",
       "line 1, column 15: cannot decode !!str \"yes\" into print_report (boolean)"},
      {"!!int as boolean", "print_report: !!int 1\n",
       "line 1, column 15: cannot decode !!int \"1\" into print_report (boolean)"},
      {"quoted null port", "progress_port: 'null'\n",
       "line 1, column 16: cannot decode quoted text \"null\" into progress_port (integer)"},
      {"negative stall", "stall_seconds: -5\n",
       "line 1, column 16: cannot decode \"-5\" into stall_seconds (whole number of seconds, 0 "
       "or more)"},
      {"fractional stall", "stall_seconds: 1.5\n",
       "line 1, column 16: cannot decode \"1.5\" into stall_seconds (whole number of seconds, 0 "
       "or more)"},
      {"quoted stall", "stall_seconds: '60'\n",
       "line 1, column 16: cannot decode quoted text \"60\" into stall_seconds (whole number of "
       "seconds, 0 or more)"},
      {"stall with a unit", "stall_seconds: 60s\n",
       "line 1, column 16: cannot decode \"60s\" into stall_seconds (whole number of seconds, 0 "
       "or more)"},
      {"boolean stall", "stall_seconds: yes\n",
       "line 1, column 16: cannot decode \"yes\" into stall_seconds (whole number of seconds, 0 "
       "or more)"},
      {"sequence stall", "stall_seconds: [60]\n",
       "line 1, column 16: cannot decode a sequence into stall_seconds (whole number of seconds)"},
      {"metrics without a port", "metrics_address: 127.0.0.1\n",
       "line 1, column 18: metrics_address: want host:port, such as "
       "127.0.0.1:9464"},
      {"metrics port 0", "metrics_address: 127.0.0.1:0\n",
       "line 1, column 18: metrics_address: the port must be a number from 1 to "
       "65535"},
      {"metrics port too big", "metrics_address: 127.0.0.1:65536\n",
       "line 1, column 18: metrics_address: the port must be a number from 1 "
       "to 65535"},
      {"metrics port not a number", "metrics_address: 127.0.0.1:http\n",
       "line 1, column 18: metrics_address: the port must be a number from 1 "
       "to 65535"},
      {"metrics on a host name", "metrics_address: example.org:9464\n",
       "line 1, column 18: metrics_address: the host must be an IP address "
       "or localhost"},
      {"metrics on a bad IPv4 address", "metrics_address: 127.0.0.256:9464\n",
       "line 1, column 18: metrics_address: the host must be an IP address "
       "or localhost"},
      {"IPv6 without brackets", "metrics_address: '::1:9464'\n",
       "line 1, column 18: metrics_address: write an IPv6 address in brackets, such "
       "as [::1]:9464"},
      {"IPv4 in brackets", "metrics_address: '[127.0.0.1]:9464'\n",
       "line 1, column 18: metrics_address: only an IPv6 address goes in "
       "brackets"},
      {"sequence for metrics", "metrics_address: [a]\n",
       "line 1, column 18: cannot decode a sequence into metrics_address (text)"},

  };
  for (const auto& c : cases) {
    Config got;
    got.Server = "untouched";
    // The message is compared in full below, so changing the wording or the position of an error
    // in the parser means changing this table too.
    Error e = parseConfig(c.yaml, &got);
    EXPECT_TRUE(e) << c.name;
    EXPECT_EQ(e.message(), c.want) << c.name;
    // A failed parse must leave the caller's record as it was, even when valid fields came before
    // the bad one. The parser therefore has to fill a record of its own and hand it over only
    // after everything has been decoded.
    EXPECT_EQ(got.Server, "untouched") << c.name << ": nothing is copied on failure";
  }
}

// The YAML 1.1 number forms that progress_port takes; nullptr: an error naming the value.
TEST(ParseConfig, PortForms) {
  // Several rows write 8080 in another base: 0x1f90, 0b1111110010000 and octal 017620, which is
  // 4096 + 3584 + 384 + 16. A leading zero means octal, so 08 is refused. A float needs both a
  // point and a signed exponent: 1.0e+3 gives 1000, but 1e3 and 1.0e3 are errors.
  static const struct {
    const char* value;
    // Empty when the value must be refused. The type is 64 bits wide because both ends of that
    // range are accepted and one step beyond either is not. Written as a float,
    // 9223372036854775807.0 is refused too: the nearest double is 2 to the power 63, one above the
    // largest integer.
    std::optional<int64_t> want;
  } cases[] = {
      {"+8080", 8080},
      {"-0", 0},
      {"8_080", 8080},
      {"0b1111110010000", 8080},
      {"0b1_1111_1001_0000", 8080},
      {"017620", 8080},
      {"0x1f90", 8080},
      {"-0x10", -16},
      {"0", 0},
      {"-9223372036854775808", INT64_MIN},
      {"1_000.5", 1000},
      {".5", 0},
      {"-.5", 0},
      {"8080.", 8080},
      {"1.0e+3", 1000},
      {"9.2e+18", 9200000000000000000},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"0b102", std::nullopt},
      {"_8080", std::nullopt},
      {"1:30", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0e3", std::nullopt},
      {"1.5e10", std::nullopt},
      {".", std::nullopt},
      {"1.2.3", std::nullopt},
      {"-.inf", std::nullopt},
      {".NaN", std::nullopt},
      {"1.0e+19", std::nullopt},
      {"9223372036854775807.0", std::nullopt},
      {"8080 8080", std::nullopt},
  };
  for (const auto& c : cases) {
    Config got;
    // No row wants 1, so the rows that expect 0, such as -0 and .5, can tell a stored zero from a
    // field that was never written.
    got.ProgressPort = 1;
    Error e = parseConfig(std::string("progress_port: ") + c.value + "\n", &got);
    // Zero is a valid result, so the choice rests on whether the optional holds a value, not on
    // the number in it.
    if (c.want) {
      ASSERT_EQ(e.message(), "") << c.value;
      EXPECT_EQ(got.ProgressPort, *c.want) << c.value;
    } else {
      EXPECT_TRUE(e) << c.value << " gave " << got.ProgressPort;
      // The message must quote the value as it was written, with its sign, prefix and underscores.
      // The column is the same in every row because the key, the colon and the space always take
      // up 15 characters.
      EXPECT_EQ(e.message(), std::string("line 1, column 16: cannot decode \"") + c.value +
                                 "\" into progress_port (integer)")
          << c.value;
    }
  }
}

// What the missing-file message adds: the program's folder is named only when it is not the one
// searched, and a first run is told what to do with the example beside it.
TEST(ReadConfig, MissingConfigNote) {
  static const struct {
    // The first flag says that the searched folder is also the program's own, which drops the
    // words about the program's folder. The second adds the advice to copy the example. They act
    // independently, so the table holds all four combinations.
    bool programFolderToo, exampleThere;
    const char* want;
  } cases[] = {
      {false, false, " (searched the working folder D:\\s, not the program's folder)"},
      {true, false, " (searched the working folder D:\\s)"},
      {false, true,
       " (searched the working folder D:\\s, not the program's folder; copy config.example.yaml "
       "to config.yaml and edit it)"},
      {true, true,
       " (searched the working folder D:\\s; copy config.example.yaml to config.yaml and edit "
       "it)"},
  };
  for (const auto& c : cases) {
    // The folder is only text to this function, which is why a Windows path can be used on any
    // system: it appears in the note just as it was passed.
    EXPECT_EQ(missingConfigNote("D:\\s", c.programFolderToo, c.exampleThere), c.want)
        << c.programFolderToo << c.exampleThere;
  }
}

// The steps run in order in one temporary folder and build on each other: the example file written
// halfway through stays there for the later messages, and config.yaml itself is never created.
TEST(ReadConfig, FileErrorsAndSuccess) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  fs::path dir = fs::temp_directory_path() / ("readconfig-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Config cfg;
  std::string err;
  // Some other folder as the program's own: none of the cases starts in it.
  const fs::path own = fs::temp_directory_path();

  // A path that names its folder gets the plain system error. The note about the searched folder
  // is expected only further down, where the name is given alone.
  err = readConfig((dir / "missing.yaml").string(), own, &cfg).message();
  EXPECT_EQ(err, "open " + (dir / "missing.yaml").string() + ": No such file or directory");

  err = readConfig(dir.string(), own, &cfg).message();
#ifdef _WIN32
  // The C runtime on Windows refuses to open a folder at all.
  EXPECT_EQ(err, "open " + dir.string() + ": Permission denied");
#else
  // On Linux a folder can be opened for reading and only the read itself fails, so the message
  // starts with read instead of open. A reader that checked only the opening would take the folder
  // for an empty file, which is a valid configuration.
  EXPECT_EQ(err, "read " + dir.string() + ": Is a directory");
#endif

  // The name alone, as the program gives it: the message says which folder was searched.
  fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is changed just for the one call and
  // set back before anything is checked. Otherwise the tests that follow would start in a folder
  // that is removed at the end.
  fs::current_path(dir);
  err = readConfig("config.yaml", own, &cfg).message();
  fs::current_path(cwd);
  // The message gives the folder with symbolic links resolved, and the temporary folder may be
  // reached through one, so the expected text is made canonical as well. u8string yields UTF-8 on
  // every platform; its characters have a type of their own, hence the copy into a std::string
  // below.
  std::u8string dirText = fs::canonical(dir).u8string();
  EXPECT_EQ(err, "open config.yaml: No such file or directory (searched the working folder " +
                     std::string(dirText.begin(), dirText.end()) + ", not the program's folder)");
  // A first run, with only the example there.
  std::ofstream(dir / "config.example.yaml") << "streamkeys: [a]\n";
  fs::current_path(dir);
  err = readConfig("config.yaml", own, &cfg).message();
  fs::current_path(cwd);
  EXPECT_EQ(err, "open config.yaml: No such file or directory (searched the working folder " +
                     std::string(dirText.begin(), dirText.end()) +
                     ", not the program's folder; copy config.example.yaml to config.yaml and "
                     "edit it)");

  // Started in the program's own folder, the message does not send the user looking there.
  fs::current_path(dir);
  // Here the folder being searched is passed as the program's own too. Only the words about the
  // program's folder disappear; the advice to copy stays, since the example is still there.
  err = readConfig("config.yaml", dir, &cfg).message();
  fs::current_path(cwd);
  EXPECT_EQ(err, "open config.yaml: No such file or directory (searched the working folder " +
                     std::string(dirText.begin(), dirText.end()) +
                     "; copy config.example.yaml to config.yaml and edit it)");

  // The stream is a temporary that is destroyed at the end of the statement, so the text is
  // flushed and the file closed before readConfig opens it.
  std::ofstream(dir / "bad.yaml") << "streamkeys: abc\n";
  // An error in the content comes through as the parser wrote it, with line and column but without
  // "open" or "read" or the file's name.
  EXPECT_EQ(readConfig((dir / "bad.yaml").string(), own, &cfg).message(),
            "line 1, column 13: cannot decode a scalar into streamkeys (list of texts)");

  std::ofstream(dir / "good.yaml") << "streamkeys: [a, b]\nprogress_port: 9000\n";
  // The same record has been passed to all the failing calls above; this is the first one that
  // fills it, so the fields are looked at only if it succeeded.
  ASSERT_EQ(readConfig((dir / "good.yaml").string(), own, &cfg).message(), "");
  EXPECT_EQ(cfg.StreamKeys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cfg.ProgressPort, 9000);
  fs::remove_all(dir);
}

}  // namespace
