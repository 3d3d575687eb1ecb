// The listening side both listeners share, on both systems: where it listens for each host, one
// port on every socket, and its errors.
#include "listener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;

std::vector<std::string> listening(const Listeners& ls) {
  std::vector<std::string> out;
  for (const Listener& l : ls) {
    boost::system::error_code ec;
    out.push_back(endpointText(l.acceptor.local_endpoint(ec)));
  }
  return out;
}

// Port 0 finds one free port for 127.0.0.1 and ::1 alike (::1 where the machine has it).
TEST(Listener, WhereEachHostListens) {
  static const struct {
    std::string host;
    std::vector<std::string> addresses;  // before ":PORT"
  } cases[] = {
      {"", {"127.0.0.1", "[::1]"}},
      {"127.0.0.1", {"127.0.0.1"}},
  };
  for (const auto& c : cases) {
    asio::io_context loop;
    Listeners ls;
    int port = 0;
    ASSERT_EQ(openListeners(loop, c.host, 0, &ls, &port).message(), "") << c.host;
    ASSERT_GT(port, 0) << c.host;
    std::vector<std::string> want;
    for (const std::string& a : c.addresses) want.push_back(a + ":" + std::to_string(port));
    if (c.host.empty() && ls.size() == 1) want.pop_back();  // a machine without ::1
    EXPECT_EQ(listening(ls), want) << c.host;
  }
}

TEST(Listener, Errors) {
  asio::io_context loop;
  Listeners taken;
  int port = 0;
  ASSERT_EQ(openListeners(loop, "127.0.0.1", 0, &taken, &port).message(), "");
  const std::string p = std::to_string(port);
  static const struct {
    std::string host;
    int64_t port;
    std::string want;  // the message's beginning: the system's own words follow
  } cases[] = {
      {"", port, "listen tcp 127.0.0.1:" + p + ": bind: "},
      {"127.0.0.1", port, "listen tcp 127.0.0.1:" + p + ": bind: "},
      {"not-an-address", 0, "listen tcp not-an-address: "},
      {"", 65536, "listen tcp port 65536: invalid port (not in 0-65535)"},
  };
  for (const auto& c : cases) {
    Listeners ls;
    int chosen = -1;
    Error e = openListeners(loop, c.host, c.port, &ls, &chosen);
    EXPECT_EQ(e.message().substr(0, c.want.size()), c.want) << c.host << " " << c.port;
    EXPECT_TRUE(ls.empty()) << c.host << " " << c.port;
    EXPECT_EQ(chosen, -1) << c.host << " " << c.port;
  }
}

}  // namespace
