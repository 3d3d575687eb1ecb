// The watch of config.yaml on Windows: the file's attributes (its times and size) looked at four
// times a second on the endpoint's loop. A poll rather than ReadDirectoryChangesW: it opens no
// handle, so an editor's rename over the file or a delete of its folder is never refused for
// one of ours, and it sees a file on a network share whose server sends no change notices. A look
// costs about 25 us under Wine (20,000 GetFileAttributesExW of config.yaml), so four a second
// are a hundredth of a percent of a core.
#include <windows.h>

#include <memory>

#include "config_watch.h"
#include "utf16.h"

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kPollEvery{250};

// What a save changes: whether the file is there, its size, when it was written and made (a
// file renamed over it is another file, made later).
struct Look {
  bool there = false;
  FILETIME written{}, made{};
  DWORD sizeHigh = 0, sizeLow = 0;

  bool operator==(const Look& o) const {
    return there == o.there && CompareFileTime(&written, &o.written) == 0 &&
           CompareFileTime(&made, &o.made) == 0 && sizeHigh == o.sizeHigh && sizeLow == o.sizeLow;
  }
};

Look lookAt(const std::wstring& path) {
  Look l;
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &a)) return l;
  l.there = true;
  l.written = a.ftLastWriteTime;
  l.made = a.ftCreationTime;
  l.sizeHigh = a.nFileSizeHigh;
  l.sizeLow = a.nFileSizeLow;
  return l;
}

}  // namespace

class ConfigWatch {
 public:
  ConfigWatch(asio::io_context& loop, const std::string& file, std::chrono::milliseconds quiet,
              std::function<void()> changed)
      : timer_(loop), path_(toUtf16(file)), last_(lookAt(path_)), debounce_(loop, quiet, changed) {}

  void next() {
    timer_.expires_after(kPollEvery);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      Look now = lookAt(path_);
      if (!(now == last_)) {
        last_ = now;
        debounce_.poke();
      }
      next();
    });
  }

 private:
  asio::steady_timer timer_;
  std::wstring path_;
  Look last_;
  Debounce debounce_;
};

void ConfigWatchEnd::operator()(ConfigWatch* watch) const { delete watch; }

Error watchConfig(asio::io_context& loop, const std::string& file, std::chrono::milliseconds quiet,
                  std::function<void()> changed, ConfigWatchOwner* watch) {
  ConfigWatchOwner w(new ConfigWatch(loop, file, quiet, std::move(changed)));
  w->next();
  *watch = std::move(w);
  return Error();
}

Error watchHangup(asio::io_context&, std::function<void()>) { return Error(); }
