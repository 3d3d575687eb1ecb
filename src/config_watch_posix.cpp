// The watch of config.yaml on Linux: inotify on the file's folder (and on its link's target's
// folder, when that is another), read on the endpoint's loop; and SIGHUP as a reload where no
// terminal can hang up.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <optional>

#include "config_watch.h"
#include "descriptor_posix.h"
#include "posix_error.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Change to a name in a watched folder: made, written and closed, moved in or out, deleted.
// IN_MODIFY as well as IN_CLOSE_WRITE: a writer that keeps the file open between its writes
// still has each write seen, and the quiet time ends the burst.
constexpr uint32_t kEvents =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;

}  // namespace

class ConfigWatch {
 public:
  // Links followed from the file, as the system's own limit of 40 is far more than any setup.
  static constexpr int kMaxLinks = 8;

  ConfigWatch(asio::io_context& loop, Descriptor fd, std::string file,
              std::chrono::milliseconds quiet, std::function<void()> changed)
      : stream_(loop, fd.release()), file_(std::move(file)), debounce_(loop, quiet, changed) {}

  // Watches the folders that hold the file and each link on the way to what it names now (the
  // image's start links config.yaml to a Kubernetes volume's file, itself a link into the
  // volume's ..data); on failure to watch the file's own folder returns why.
  Error watchFolders() {
    targets_.clear();
    fs::path p(file_);
    for (int hop = 0; hop < kMaxLinks; ++hop) {
      fs::path folder = p.parent_path().empty() ? fs::path(".") : p.parent_path();
      std::error_code ec;
      fs::path link = fs::read_symlink(p, ec);
      std::string linkText = ec ? std::string() : link.string();
      Error e = add(folder, watchedNames(p.filename().string(), linkText));
      // Past the file's own folder a folder may be gone for now (a volume's old update).
      if (e && hop == 0) return e;
      if (linkText.empty()) break;
      p = link.is_absolute() ? link : folder / link;
    }
    return Error();
  }

  void read() {
    stream_.async_read_some(asio::buffer(buf_),
                            [this](const boost::system::error_code& ec, size_t n) {
                              if (ec)
                                return;  // the descriptor failed: the file is no longer watched
                              bool hit = false;
                              for (size_t at = 0; at + sizeof(inotify_event) <= n;) {
                                const auto* ev = reinterpret_cast<const inotify_event*>(buf_ + at);
                                if (ev->len > 0 || (ev->mask & IN_Q_OVERFLOW))
                                  hit = hit || matches(*ev);
                                at += sizeof(inotify_event) + ev->len;
                              }
                              if (hit) {
                                // What the file links to may have changed with it.
                                [[maybe_unused]] Error e = watchFolders();
                                debounce_.poke();
                              }
                              read();
                            });
  }

 private:
  struct Target {
    int wd;
    std::vector<std::string> names;
  };

  Error add(const fs::path& folder, std::vector<std::string> names) {
    int wd = ::inotify_add_watch(stream_.native_handle(), folder.c_str(), kEvents | IN_ONLYDIR);
    if (wd < 0) return Error(errnoText("inotify_add_watch " + folder.string(), errno));
    targets_.push_back({wd, std::move(names)});
    return Error();
  }

  bool matches(const inotify_event& ev) const {
    if (ev.mask & IN_Q_OVERFLOW) return true;  // events were lost: read the file to be sure
    std::string_view name(ev.name, ::strnlen(ev.name, ev.len));
    for (const Target& t : targets_) {
      if (t.wd != ev.wd) continue;
      for (const std::string& n : t.names) {
        if (n == name) return true;
      }
    }
    return false;
  }

  asio::posix::stream_descriptor stream_;
  std::string file_;
  Debounce debounce_;
  std::vector<Target> targets_;
  alignas(inotify_event) char buf_[sizeof(inotify_event) + NAME_MAX + 1 + 4096];
};

void ConfigWatchEnd::operator()(ConfigWatch* watch) const { delete watch; }

Error watchConfig(asio::io_context& loop, const std::string& file, std::chrono::milliseconds quiet,
                  std::function<void()> changed, ConfigWatchOwner* watch) {
  Descriptor fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.ok()) return Error(errnoText("inotify_init1", errno));
  ConfigWatchOwner w(new ConfigWatch(loop, std::move(fd), file, quiet, std::move(changed)));
  if (Error e = w->watchFolders()) return e;
  w->read();
  *watch = std::move(w);
  return Error();
}

Error watchHangup(asio::io_context& loop, std::function<void()> asked) {
  // A controlling terminal, if any, opens as /dev/tty; without one the open fails (ENXIO).
  Descriptor tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!hangupReloads(tty.ok())) return Error();
  auto signals = std::make_unique<asio::signal_set>(loop);
  boost::system::error_code ec;
  signals->add(SIGHUP, ec);
  if (ec) return Error("SIGHUP: " + ec.message());
  struct Waiter {
    asio::signal_set* signals;
    std::function<void()> asked;
    void operator()(const boost::system::error_code& ec, int) {
      if (ec) return;
      asked();
      signals->async_wait(*this);
    }
  };
  signals->async_wait(Waiter{signals.get(), std::move(asked)});
  signals.release();  // for the rest of the run
  return Error();
}
