#include "config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "multistream.h"

namespace {

bool sameConfig(const Config& a, const Config& b) {
  return a.Server == b.Server && a.StreamKeys == b.StreamKeys &&
         a.VideoFilePath == b.VideoFilePath && a.ProgressURL == b.ProgressURL &&
         a.ProgressPort == b.ProgressPort && a.PrintReport == b.PrintReport;
}

Config with(void (*set)(Config&)) {
  Config c;
  set(c);
  return c;
}

TEST(ParseConfig, Documents) {
  static const struct {
    const char* name;
    const char* yaml;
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
       with([](Config& c) {
         c.Server = "rtmp://live.example.com/app";
         c.StreamKeys = {"key-one", "key two"};
         c.VideoFilePath = "C:\\videos\\loop.mp4";
         c.ProgressURL = "http://ignored/";
         c.ProgressPort = 8080;
         c.PrintReport = true;
       })},
      {"misspelt and unknown keys skipped", "Server: x\nstream_keys: [a]\nextra: {a: 1}\n",
       Config{}},
      {"bare number as text", "server: 12345\nstreamkeys: [007, 1.50, true]\n", with([](Config& c) {
         c.Server = "12345";
         c.StreamKeys = {"007", "1.50", "true"};
       })},
      {"nulls leave fields empty",
       "server: ~\nstreamkeys: null\nvideo_file_path:\nprogress_port: ~\nprint_report: null\n",
       Config{}},
      {"null list entry is empty text", "streamkeys: [a, ~, b]\n", with([](Config& c) {
         c.StreamKeys = {"a", "", "b"};
       })},
      {"quoted null is text", "server: \"~\"\n", with([](Config& c) { c.Server = "~"; })},
      {"duplicated keys kept", "streamkeys: [k, k]\n", with([](Config& c) {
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
      {"last duplicate mapping key wins", "server: a\nserver: b\n",
       with([](Config& c) { c.Server = "b"; })},
  };
  for (const auto& c : cases) {
    Config got;
    got.Server = "untouched";
    std::string err;
    ASSERT_TRUE(parseConfig(c.yaml, &got, &err)) << c.name << ": " << err;
    EXPECT_TRUE(sameConfig(got, c.want)) << c.name;
  }
}

TEST(ParseConfig, AllBooleanForms) {
  for (const char* t : {"true", "True", "TRUE", "yes", "Yes", "YES", "y", "Y", "on", "On", "ON"}) {
    Config got;
    std::string err;
    ASSERT_TRUE(parseConfig(std::string("print_report: ") + t, &got, &err)) << t << ": " << err;
    EXPECT_TRUE(got.PrintReport) << t;
  }
  for (const char* f :
       {"false", "False", "FALSE", "no", "No", "NO", "n", "N", "off", "Off", "OFF"}) {
    Config got;
    got.PrintReport = true;
    std::string err;
    ASSERT_TRUE(parseConfig(std::string("print_report: ") + f, &got, &err)) << f << ": " << err;
    EXPECT_FALSE(got.PrintReport) << f;
  }
}

TEST(ParseConfig, Errors) {
  static const struct {
    const char* name;
    const char* yaml;
    const char* want;  // the whole message
  } cases[] = {
      {"quoted yes", "print_report: \"yes\"\n",
       "line 1, column 15: cannot decode quoted \"yes\" into print_report (boolean)"},
      {"not a boolean", "print_report: maybe\n",
       "line 1, column 15: cannot decode \"maybe\" into print_report (boolean)"},
      {"mixed-case boolean", "print_report: tRue\n",
       "line 1, column 15: cannot decode \"tRue\" into print_report (boolean)"},
      {"number as boolean", "print_report: 1\n",
       "line 1, column 15: cannot decode \"1\" into print_report (boolean)"},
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
      {"malformed", "server: [a\n",
       "line 2, column 1: did not find expected ',' or ']' (while parsing a flow sequence at line "
       "1, column 9)"},
      {"bad indentation", "server: a\n  b: c\n",
       "line 2, column 4: mapping values are not allowed in this context"},
  };
  for (const auto& c : cases) {
    Config got;
    got.Server = "untouched";
    std::string err;
    EXPECT_FALSE(parseConfig(c.yaml, &got, &err)) << c.name;
    EXPECT_EQ(err, c.want) << c.name;
    EXPECT_EQ(got.Server, "untouched") << c.name << ": nothing is copied on failure";
  }
}

// A hostile file must give an error, never exhaust the stack.
TEST(ParseConfig, DeepNestingIsAnError) {
  for (const std::string& doc :
       {std::string(100000, '['), "streamkeys: " + std::string(100000, '['),
        "server: " + std::string(50000, '{')}) {
    Config got;
    std::string err;
    EXPECT_FALSE(parseConfig(doc, &got, &err)) << doc.substr(0, 20);
    EXPECT_FALSE(err.empty());
  }
}

TEST(ReadConfig, FileErrorsAndSuccess) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("readconfig-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string err;

  cfg = Config{};
  EXPECT_FALSE(readConfig((dir / "missing.yaml").string(), &err));
  EXPECT_EQ(err, "open " + (dir / "missing.yaml").string() + ": No such file or directory");

  EXPECT_FALSE(readConfig(dir.string(), &err));
#ifdef _WIN32
  // The C runtime on Windows refuses to open a folder at all.
  EXPECT_EQ(err, "open " + dir.string() + ": Permission denied");
#else
  EXPECT_EQ(err, "read " + dir.string() + ": Is a directory");
#endif

  std::ofstream(dir / "bad.yaml") << "streamkeys: abc\n";
  EXPECT_FALSE(readConfig((dir / "bad.yaml").string(), &err));
  EXPECT_TRUE(cfg.StreamKeys.empty());

  std::ofstream(dir / "good.yaml") << "streamkeys: [a, b]\nprogress_port: 9000\n";
  ASSERT_TRUE(readConfig((dir / "good.yaml").string(), &err)) << err;
  EXPECT_EQ(cfg.StreamKeys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cfg.ProgressPort, 9000);
  cfg = Config{};
  fs::remove_all(dir);
}

}  // namespace
