// Starting an encoder on POSIX: what it inherits of ours.
#include "subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "descriptor_posix.h"
#include "testing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A temp folder with the fake encoder as bin/ffmpeg, PATH and the working folder on it for the
// test's length.
struct EncoderFolder {
  fs::path dir = fs::temp_directory_path() / ("multistream-start-" + std::to_string(::getpid()));
  fs::path cwd = fs::current_path();
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  EncoderFolder() {
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    fs::create_symlink(FAKE_FFMPEG, dir / "bin" / "ffmpeg");
    fs::current_path(dir);
    ::setenv("PATH", (dir / "bin").c_str(), 1);
  }
  ~EncoderFolder() {
    ::setenv("PATH", path.c_str(), 1);
    fs::current_path(cwd);
    fs::remove_all(dir);
  }
  // What the one encoder started listed as its descriptors.
  std::string handles() const {
    for (const auto& e : fs::directory_iterator(dir / "calls")) {
      if (e.path().extension() == ".handles") return slurp(e.path());
    }
    return "<no list>";
  }
};

// An encoder inherits its three standard streams and nothing else, even a descriptor of ours
// without close-on-exec, as a library may open one. A child started without that care shows that
// the listing sees such a descriptor.
TEST(StartChild, InheritsOnlyStandardStreams) {
  Descriptor leaked(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC, on purpose
  ASSERT_TRUE(leaked.ok());
  {
    EncoderFolder f;
    Child child;
    ASSERT_EQ(startChild("ffmpeg", {"rtmp://a/live/key-handles"}, {}, &child).message(), "");
    EXPECT_EQ(waitChild(&child).message(), "");
    EXPECT_EQ(f.handles(), "0\n1\n2\n");
  }
  EncoderFolder f;
  std::string exe = (f.dir / "bin" / "ffmpeg").string(), key = "rtmp://a/live/control-handles";
  char* argv[] = {exe.data(), key.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  int status;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_NE(f.handles().find(std::to_string(leaked.get()) + "\n"), std::string::npos)
      << f.handles();
}

// Out of descriptors, so that no pidfd can be had, a thread waits for the encoder instead: its
// end still reaches the loop, with its status.
TEST(WaitChildOn, WithoutAPidfdTheEndStillComes) {
#ifdef NO_DESCRIPTORS_UNDER_UBSAN
  GTEST_SKIP() << "UBSan needs descriptors of its own for its checks";
#endif
  EncoderFolder f;
  Child child;
  ASSERT_EQ(startChild("ffmpeg", {"rtmp://a/live/key-sleep=0.3-exit=3"}, {}, &child).message(), "");
  // Never destroyed, as the program's loop is not: the waiting thread, which nothing joins, may
  // still be returning from its post when the test has its answer.
  static auto* forever = new boost::asio::io_context;
  boost::asio::io_context& loop = *forever;
  auto work = boost::asio::make_work_guard(loop);
  DescriptorShortage shortage;
  ASSERT_TRUE(shortage.ok());
  std::string got = "<no end>";
  Error e = waitChildOn(loop, std::move(child), [&](const Error& status) {
    got = status.message();
    loop.stop();
  });
  ASSERT_TRUE(shortage.end());
  ASSERT_EQ(e.message(), "");
  loop.run_for(std::chrono::seconds(10));
  EXPECT_EQ(got, "exit status 3");
}

}  // namespace
