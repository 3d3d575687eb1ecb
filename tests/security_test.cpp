// Security checks of the built program, on loopback, with fake encoders that post a real ffmpeg
// report: where it listens, what an encoder gets as arguments and handles.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <map>

#include "blackbox.h"
#include "load.h"

namespace {

namespace fs = std::filesystem;
using namespace load;

// The endpoint takes connections on loopback only: every other address of the machine refuses.
TEST(Security, LoopbackOnly) {
  Program r;
  r.env = {std::string("FAKE_REPORT=") + kReport, "FAKE_SECONDS=3", "FAKE_BLOCK_MS=500"};
  r.config(yamlFor({"only-local"}));
  r.start();
  ASSERT_TRUE(eventually([&] { return r.progressPort() > 0; }));
  const int port = r.progressPort();
  ASSERT_TRUE(eventually([&] { return LoopbackClient(port).ok(); })) << "not listening on loopback";
  ifaddrs* all = nullptr;
  ASSERT_EQ(::getifaddrs(&all), 0);
  int tried = 0;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK)) continue;
    int family = i->ifa_addr->sa_family;
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      *v4 = *reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      v4->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *v4;
    } else if (family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      *v6 = *reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *v6;
    } else {
      continue;
    }
    OwnedSocket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_NE(::connect(s.get(), reinterpret_cast<sockaddr*>(&a), len), 0)
        << i->ifa_name << " family " << family;
    ++tried;
  }
  ::freeifaddrs(all);
  auto res = r.wait();
  EXPECT_EQ(res.status, 0) << res.err;
  if (tried == 0) GTEST_SKIP() << "no address but loopback";
}

// Keys and a video path full of shell and query metacharacters reach the encoder as one argument
// each, exactly, run nothing, and every key's report reaches its own line on the screen.
TEST(Security, ShellMetacharactersStayOneArgument) {
  const std::vector<std::string> keys = {
      "a;touch pwned-semi", "$(touch pwned-subst)",
      "`touch pwned-tick`", "x|touch pwned-pipe",
      "y&&touch pwned-and", "q'uo\"te",
      "  spaced  out  ",    "*",
      "> pwned-redirect",   "back\\slash",
      "k?a=1&b=2",          "100%+#frag",
  };
  const std::string video = "my video; touch pwned-video $(id).mp4";
  Program r;
  r.env = {std::string("FAKE_REPORT=") + kReport};
  r.config(yamlFor(keys, "", 0, video));
  auto res = r.run();
  EXPECT_EQ(res.status, 0) << res.err;
  std::map<std::string, int> seen;
  for (pid_t p : r.encoderPids()) {
    std::vector<std::string> args = argvOf(r, p);
    ASSERT_GE(args.size(), 4u) << p;
    const std::string& last = args.back();
    std::string prefix = "rtmp://127.0.0.1:1935/live/";
    ASSERT_EQ(last.rfind(prefix, 0), 0u) << last;
    std::string key = last.substr(prefix.size());
    ++seen[key];
    auto at = [&](const std::string& flag) {
      for (size_t i = 1; i < args.size(); ++i) {
        if (args[i - 1] == flag) return args[i];
      }
      return std::string("<no " + flag + ">");
    };
    EXPECT_EQ(at("-i"), video) << key;
    std::string progress = at("-progress");
    // Escaped in the progress target; the screen below shows it decoded back to the key.
    std::string query = progress.substr(progress.find('?') + 1);
    EXPECT_EQ(query.rfind("stream_key=", 0), 0u) << key;
    EXPECT_EQ(query.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789-._~%=",
                                      11),
              std::string::npos)
        << query;
  }
  EXPECT_EQ(lastFrame(res.out), lastLines(keys)) << "every key's report reaches its line";
  for (const std::string& k : keys) EXPECT_EQ(seen[k], 1) << k;
  for (const auto& e : fs::recursive_directory_iterator(r.dir.path)) {
    EXPECT_EQ(e.path().filename().string().find("pwned"), std::string::npos) << e.path();
  }
}

// An encoder inherits nothing but its three standard streams, even one started while other
// encoders' reports are open.
TEST(Security, EncoderInheritsOnlyStandardStreams) {
  Program r;
  r.env = {std::string("FAKE_REPORT=") + kReport, "FAKE_SECONDS=1", "FAKE_BLOCK_MS=100"};
  std::vector<std::string> keys;
  for (int i = 0; i < 8; ++i) keys.push_back("handles-key" + std::to_string(i));
  r.config(yamlFor(keys));
  auto res = r.run();
  EXPECT_EQ(res.status, 0) << res.err;
  ASSERT_EQ(r.encoderPids().size(), keys.size());
  for (pid_t p : r.encoderPids()) EXPECT_EQ(r.callFile(p, ".handles"), "0\n1\n2\n") << p;
}

}  // namespace
