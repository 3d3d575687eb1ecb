// Encoder processes on Windows: our own PATH/PATHEXT search, CreateProcessW with the NUL device
// as the only handles inherited, no share of our console, and the process handle's wait on the
// loop.
#include <windows.h>

#include <boost/asio/post.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <cstdint>
#include <memory>

#include "command_line.h"
#include "env_win.h"
#include "exit_status.h"
#include "handle_win.h"
#include "path_search.h"
#include "process_start_win.h"
#include "subprocess.h"
#include "utf16.h"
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

Error startChild(const std::string& name, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv, Child* child) {
  bool set;
  std::string path = envVar(L"PATH", &set);
  PathSearch search = searchPath(name, set ? path.c_str() : nullptr);
  std::string exe = findExecutable(search);
  if (exe.empty())
    return Error("\"" + name + "\": executable file not found in %PATH%" + skippedNote(search));
  // cmd.exe would read &, |, %, ^ and quotes of a stream key as its own syntax, and no quoting
  // of ours is safe for every key: such an encoder is never started.
  if (runsThroughCmd(exe))
    return Error(exe +
                 ": not run: a .bat or .cmd runs through cmd.exe, which would read the stream "
                 "key's characters as commands; put ffmpeg.exe on PATH instead");

  ScopedFile nulIn, nulOut;
  if (Error e = openNul(GENERIC_READ, &nulIn)) return e;
  if (Error e = openNul(GENERIC_WRITE, &nulOut)) return e;

  std::wstring env = environmentBlock(extraEnv);
  ProcessStart start;
  start.exe = toUtf16(exe);
  start.commandLine = toUtf16(commandLine(name, args));
  start.in = nulIn.get();
  start.out = start.err = nulOut.get();
  // A console of its own, never shown: our console's Ctrl-C and Ctrl-Break do not reach it (a
  // new process group alone would still let Ctrl-Break through), and it outlives us.
  start.flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  start.environment = env.data();
  StartedProcess started;
  DWORD e = 0;
  if (Error err = startProcess(start, &started, &e)) {
    // Windows then says "file not found" of a file that is there.
    bool notFound = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ||
                    e == ERROR_FILENAME_EXCED_RANGE || e == ERROR_INVALID_NAME;
    if (notFound && pathTooLong(start.exe.size()))
      return Error(exe + ": path too long for Windows to start it (" +
                   std::to_string(start.exe.size()) +
                   " characters; at most 259 work): put ffmpeg in a folder with a shorter path");
    return err;
  }
  *child = Child(started.process.release());
  return Error();
}

void releaseChild(ChildId id) { CloseHandle(static_cast<HANDLE>(id)); }

Error waitChild(Child* child) {
  HANDLE h = static_cast<HANDLE>(child->get());
  if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0)
    return Error(windowsError("wait", GetLastError()));
  DWORD code = 0;
  if (!GetExitCodeProcess(h, &code)) return Error(windowsError("exit code", GetLastError()));
  return code == 0 ? Error() : Error(exitStatusText(code));
}

// A handle of its own that may end the process; held, it keeps the process's id from being used
// again, so a late kill hits nothing else.
struct ChildStop {
  ScopedHandle process;
  bool ended = false;
};

Error killChild(ChildStop& stop) {
  if (stop.ended || !stop.process.ok()) return Error();
  // An exit code of 1, as a failed encoder's: the end's text says why it was ended. A process
  // that has exited already refuses with access denied.
  if (!TerminateProcess(stop.process.get(), 1) && GetLastError() != ERROR_ACCESS_DENIED)
    return Error(windowsError("TerminateProcess", GetLastError()));
  return Error();
}

Error waitChildOn(boost::asio::io_context& loop, Child child,
                  std::function<void(const Error&)> ended, std::shared_ptr<ChildStop>* stop) {
  namespace asio = boost::asio;
  // The wait's own handle to the process, which it closes when done; the child keeps its own for
  // the exit code. Not inheritable, as every handle of ours.
  ScopedHandle own;
  if (Error e = duplicateHandle(static_cast<HANDLE>(child.get()), SYNCHRONIZE, false, &own))
    return e;
  auto kill = std::make_shared<ChildStop>();
  if (stop) {
    if (Error e = duplicateHandle(static_cast<HANDLE>(child.get()), PROCESS_TERMINATE, false,
                                  &kill->process))
      return e;
    *stop = kill;
  }
  asio::post(loop, [&loop, own = std::move(own), kill, child = std::move(child),
                    ended = std::move(ended)]() mutable {
    auto end = std::make_shared<asio::windows::object_handle>(loop);
    boost::system::error_code ec;
    end->assign(own.get(), ec);
    if (ec) {
      own.reset();
      ended(Error("wait: " + ec.message()));
      return;
    }
    own.release();  // the object handle's now, which closes it once the wait is done
    end->async_wait([end, kill, child = std::move(child),
                     ended = std::move(ended)](const boost::system::error_code& ec) mutable {
      // The process has ended: waitChild returns at once with its exit code.
      kill->ended = true;
      ended(ec ? Error("wait: " + ec.message()) : waitChild(&child));
    });
  });
  return Error();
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
