// Encoder processes on Windows: our own PATH/PATHEXT search, CreateProcessW with the NUL device
// as the only handles inherited, no share of our console, and the process handle's wait on the
// loop.
#include <windows.h>

#include <boost/asio/post.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <cstdint>
#include <memory>

#include "env_win.h"
#include "handle_win.h"
#include "subprocess.h"
#include "win_rules.h"
#include "windows_error.h"

namespace {

// Our environment with `extra` ("NAME=value") added, replacing a variable of the same name (in
// any case), as the UTF-16 block CreateProcessW takes.
std::wstring environmentBlock(const std::vector<std::string>& extra) {
  std::vector<std::wstring> add;
  for (const std::string& e : extra) add.push_back(toUtf16(e));
  auto sameName = [](std::wstring_view a, std::wstring_view b) {
    size_t ea = a.find(L'=', 1), eb = b.find(L'=', 1);
    if (ea != eb || ea == std::wstring_view::npos) return false;
    return CompareStringOrdinal(a.data(), static_cast<int>(ea), b.data(), static_cast<int>(eb),
                                TRUE) == CSTR_EQUAL;
  };
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
      std::wstring_view entry(p);
      bool replaced = false;
      for (const std::wstring& a : add) replaced = replaced || sameName(entry, a);
      if (replaced) continue;
      block += entry;
      block += L'\0';
    }
    FreeEnvironmentStringsW(env);
  }
  for (const std::wstring& a : add) {
    block += a;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace

PathSearch searchPath(const std::string& name, const char* path) {
  bool set;
  std::string pathext = envVar(L"PATHEXT", &set);
  return searchCandidates(name, path, pathext.c_str());
}

std::string findExecutable(const PathSearch& search) {
  for (const std::string& c : search.candidates) {
    std::wstring file = toUtf16(c);
    DWORD attrs = GetFileAttributesW(file.c_str());
    // Without long paths on, Windows does not find a file whose path is too long; the prefix
    // finds it, so that starting it fails with a message that says why.
    if (attrs == INVALID_FILE_ATTRIBUTES && pathTooLong(file.size()) && isAbsoluteDir(c) &&
        c[1] == ':') {
      std::wstring prefixed = L"\\\\?\\" + file;
      for (wchar_t& ch : prefixed) ch = ch == L'/' ? L'\\' : ch;
      attrs = GetFileAttributesW(prefixed.c_str());
    }
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return c;
  }
  return "";
}

std::string startChild(const std::string& name, const std::vector<std::string>& args,
                       const std::vector<std::string>& extraEnv, Child* child) {
  bool set;
  std::string path = envVar(L"PATH", &set);
  PathSearch search = searchPath(name, set ? path.c_str() : nullptr);
  std::string exe = findExecutable(search);
  if (exe.empty())
    return "\"" + name + "\": executable file not found in %PATH%" + skippedNote(search);
  // cmd.exe would read &, |, %, ^ and quotes of a stream key as its own syntax, and no quoting
  // of ours is safe for every key: such an encoder is never started.
  if (runsThroughCmd(exe))
    return exe +
           ": not run: a .bat or .cmd runs through cmd.exe, which would read the stream key's "
           "characters as commands; put ffmpeg.exe on PATH instead";

  ScopedHandle nulIn = openNul(GENERIC_READ);
  if (!nulIn.ok()) return windowsError("open NUL", GetLastError());
  ScopedHandle nulOut = openNul(GENERIC_WRITE);
  if (!nulOut.ok()) return windowsError("open NUL", GetLastError());

  // Exactly these two handles are inherited: none of our sockets or files, whatever their flag.
  InheritList inherit;
  std::string err = inherit.init({nulIn.h, nulOut.h});
  if (!err.empty()) return err;

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nulIn.h;
  si.StartupInfo.hStdOutput = nulOut.h;
  si.StartupInfo.hStdError = nulOut.h;
  si.lpAttributeList = inherit.list;

  std::wstring cmd = toUtf16(commandLine(name, args));
  std::wstring env = environmentBlock(extraEnv);
  // A console of its own, never shown: our console's Ctrl-C and Ctrl-Break do not reach it (a
  // new process group alone would still let Ctrl-Break through), and it outlives us.
  DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(toUtf16(exe).c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, env.data(),
                      nullptr, &si.StartupInfo, &pi)) {
    DWORD e = GetLastError();
    // Windows then says "file not found" of a file that is there.
    size_t units = toUtf16(exe).size();
    bool notFound = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ||
                    e == ERROR_FILENAME_EXCED_RANGE || e == ERROR_INVALID_NAME;
    if (notFound && pathTooLong(units))
      return exe + ": path too long for Windows to start it (" + std::to_string(units) +
             " characters; at most 259 work): put ffmpeg in a folder with a shorter path";
    return windowsError(exe, e);
  }
  ScopedHandle thread(pi.hThread);
  *child = Child(pi.hProcess);
  return "";
}

void releaseChild(ChildId id) { CloseHandle(static_cast<HANDLE>(id)); }

std::string waitChild(Child* child) {
  HANDLE h = static_cast<HANDLE>(child->id());
  if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0)
    return windowsError("wait", GetLastError());
  DWORD code = 0;
  if (!GetExitCodeProcess(h, &code)) return windowsError("exit code", GetLastError());
  // A crash ends with its exception code (0xC0000005 is 3221225477), shown like any other.
  return code == 0 ? "" : "exit status " + std::to_string(static_cast<uint32_t>(code));
}

std::string waitChildOn(boost::asio::io_context& loop, Child child,
                        std::function<void(const std::string&)> ended) {
  namespace asio = boost::asio;
  // The wait's own handle to the process, which it closes when done; the child keeps its own for
  // the exit code. Not inheritable, as every handle of ours.
  HANDLE own;
  if (!DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(child.id()), GetCurrentProcess(),
                       &own, SYNCHRONIZE, FALSE, 0))
    return windowsError("DuplicateHandle", GetLastError());
  asio::post(loop, [&loop, own, child = std::move(child), ended = std::move(ended)]() mutable {
    auto end = std::make_shared<asio::windows::object_handle>(loop);
    boost::system::error_code ec;
    end->assign(own, ec);
    if (ec) {
      CloseHandle(own);
      ended("wait: " + ec.message());
      return;
    }
    end->async_wait([end, child = std::move(child),
                     ended = std::move(ended)](const boost::system::error_code& ec) mutable {
      // The process has ended: waitChild returns at once with its exit code.
      ended(ec ? "wait: " + ec.message() : waitChild(&child));
    });
  });
  return "";
}

std::filesystem::path programFolder() {
  // A long-path-aware program may live deeper than MAX_PATH: grow until the name fits.
  std::wstring name(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {};
    if (n < name.size()) return std::filesystem::path(name.substr(0, n)).parent_path();
    if (name.size() >= 32768) return {};
    name.resize(name.size() * 2);
  }
}
