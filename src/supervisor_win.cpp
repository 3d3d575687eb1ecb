// multistream-supervisor: runs the multistream.exe beside it in the working folder around the
// clock. Each run is started suspended inside a job object of its own, so that the run and every
// encoder it starts, and nothing else, is in the job; a failed run's leftover encoders are ended
// before the next run starts, and the supervisor's own end, however it comes, ends the job's
// processes through JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE.
#include <windows.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "console.h"
#include "console_control_win.h"
#include "handle_win.h"
#include "process_start_win.h"
#include "subprocess.h"
#include "supervisor_rules.h"
#include "thread_start.h"
#include "utf16.h"
#include "windows_error.h"

namespace {

// The log in the working folder: every line of the program's standard error and of ours, with
// the time, rotated at kLogLimit. Lines come from the reader thread and the main thread.
class Log {
 public:
  // Opens the log. On failure returns the reason (lines then go to the console alone).
  Error open() {
    file_ = openFile();
    if (file_.ok()) return Error();
    return Error(windowsError("cannot open the log " + toUtf8(kLogName), GetLastError()));
  }
  // Writes `line` to the console (standard error) and, with the time, to the log.
  void line(std::string_view text) {
    writeStderr(std::string(text) + "\n");
    std::time_t now = std::time(nullptr);
    std::string entry = logLine(*std::localtime(&now), text);
    std::lock_guard<std::mutex> lock(mu_);
    LARGE_INTEGER size{};
    if (file_.ok() && GetFileSizeEx(file_.get(), &size) && mustRotate(size.QuadPart, entry.size()))
      rotate();
    if (!file_.ok()) return;
    DWORD n;
    WriteFile(file_.get(), entry.data(), static_cast<DWORD>(entry.size()), &n, nullptr);
  }

 private:
  static ScopedFile openFile() {
    // Appended to, readable (and renamable) while open, as a text editor or a second look needs.
    return ScopedFile(CreateFileW(kLogName, FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  void rotate() {
    file_.reset();
    MoveFileExW(kLogName, kOldLogName, MOVEFILE_REPLACE_EXISTING);
    file_ = openFile();
  }

  std::mutex mu_;
  ScopedFile file_;
};

// The job of one run: every process in it ends when the last handle to it closes, which the
// system does when we end in any way; none may leave it. Its completion port reports the end of
// the last process in it.
class Job {
 public:
  // Makes the job and its port. On failure returns the reason.
  Error create() {
    job_.reset(CreateJobObjectW(nullptr, nullptr));
    if (!job_.ok()) return Error(windowsError("CreateJobObject", GetLastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // No JOB_OBJECT_LIMIT_BREAKAWAY_OK and no SILENT_BREAKAWAY: a process that asks to leave with
    // CREATE_BREAKAWAY_FROM_JOB is refused.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
      return Error(windowsError("SetInformationJobObject", GetLastError()));
    port_.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!port_.ok()) return Error(windowsError("CreateIoCompletionPort", GetLastError()));
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT assoc{job_.get(), port_.get()};
    if (!SetInformationJobObject(job_.get(), JobObjectAssociateCompletionPortInformation, &assoc,
                                 sizeof assoc))
      return Error(windowsError("SetInformationJobObject", GetLastError()));
    return Error();
  }

  // Puts `process` in the job, for good. On failure returns the reason.
  Error add(HANDLE process) {
    if (!AssignProcessToJobObject(job_.get(), process))
      return Error(windowsError("AssignProcessToJobObject", GetLastError()));
    return Error();
  }

  // Ends every process in the job, each with exit code 1.
  void terminate() { TerminateJobObject(job_.get(), 1); }

  // Waits up to `ms` milliseconds for the port's report that no process is left in the job,
  // taking (and dropping) its other reports meanwhile. Returns true once that report came.
  bool waitUntilEmpty(DWORD ms) {
    DWORD deadline = GetTickCount() + ms;
    while (true) {
      DWORD message;
      ULONG_PTR key;
      LPOVERLAPPED data;
      DWORD wait = deadline - GetTickCount();
      if (static_cast<int32_t>(wait) < 0) wait = 0;
      if (!GetQueuedCompletionStatus(port_.get(), &message, &key, &data, wait)) return false;
      if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) return true;
    }
  }

 private:
  ScopedHandle job_, port_;
};

// Passes each line of the program's standard error to the log until the pipe closes, which is
// when the program has ended: it is the pipe's only writer.
void relay(HANDLE pipe, Log* log) {
  LineSplitter lines;
  char buf[4096];
  DWORD n;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    for (const std::string& l : lines.feed(std::string_view(buf, n))) log->line(l);
  }
  std::string rest = lines.rest();
  if (!rest.empty()) log->line(rest);
}

// Starts `exe` suspended with standard input on NUL, standard output on `out` and standard error
// on `err` (the only handles it inherits), puts it in `job`, then lets it run, with *process
// holding its handle. On failure returns the reason.
Error startRun(const std::wstring& exe, HANDLE out, HANDLE err, Job* job, ScopedHandle* process) {
  ScopedFile nulIn;
  if (Error e = openNul(GENERIC_READ, &nulIn)) return e;
  ProcessStart start;
  start.exe = exe;
  start.commandLine = L"multistream";
  start.in = nulIn.get();
  start.out = out;
  start.err = err;
  // On our console, so that the status screen shows in our window; suspended until it is in the
  // job, so that no encoder can start outside it.
  start.flags = CREATE_SUSPENDED;
  StartedProcess started;
  if (Error e = startProcess(start, &started)) return e;
  if (Error e = job->add(started.process.get())) {
    TerminateProcess(started.process.get(), 1);
    return e;
  }
  if (ResumeThread(started.thread.get()) == static_cast<DWORD>(-1)) {
    DWORD code = GetLastError();
    job->terminate();
    return Error(windowsError("ResumeThread", code));
  }
  *process = std::move(started.process);
  return Error();
}

// Opens into *screen where the program's status screen goes: our console when we have one, else
// the null device; an inheritable handle either way. On failure returns the reason.
Error screenHandle(ScopedHandle* screen) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode;
  // A console whose handle cannot be copied: the screen goes to the null device, as without one.
  if (out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode) &&
      !duplicateHandle(out, 0, true, screen))
    return Error();
  ScopedFile nul;
  if (Error e = openNul(GENERIC_WRITE, &nul)) return e;
  screen->reset(nul.release());
  return Error();
}

// The working folder's full path, upper case, as the one name of the folder however it was
// spelt ("" when the system does not say).
std::wstring folderIdentity() {
  ScopedFile dir(CreateFileW(L".", 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  std::wstring path(32768, L'\0');
  DWORD n = dir.ok() ? GetFinalPathNameByHandleW(dir.get(), path.data(),
                                                 static_cast<DWORD>(path.size()), 0)
                     : 0;
  if (n == 0 || n >= path.size())
    n = GetFullPathNameW(L".", static_cast<DWORD>(path.size()), path.data(), nullptr);
  if (n == 0 || n >= path.size()) return L"";
  path.resize(n);
  std::wstring upper(path.size(), L'\0');
  int m = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, path.data(),
                        static_cast<int>(path.size()), upper.data(), static_cast<int>(upper.size()),
                        nullptr, nullptr, 0);
  return m > 0 ? upper.substr(0, m) : path;
}

// The end on an error before or between runs: the message on the console and in the log.
int fail(Log* log, const std::string& message) {
  log->line("multistream-supervisor: " + message);
  return 1;
}

}  // namespace

int main() {
  // Set by Ctrl-C or Ctrl-Break at our console; the main thread waits on it beside the run. Not
  // inheritable, like every handle of ours: the program gets only what startRun hands it.
  ScopedHandle interrupted(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Error caught = interrupted.ok() ? catchConsoleInterrupt(interrupted.get())
                                  : Error(windowsError("CreateEvent", GetLastError()));
  if (caught) {
    writeStderr("multistream-supervisor: console control handler: " + caught.message() + "\n");
    return 1;
  }

  std::wstring folder = folderIdentity();
  ScopedHandle mutex(CreateMutexW(nullptr, FALSE, supervisorMutexName(folder).c_str()));
  DWORD mutexError = GetLastError();
  // A supervisor of another user holds a mutex we may not open.
  if (mutexError == ERROR_ALREADY_EXISTS || mutexError == ERROR_ACCESS_DENIED) {
    std::error_code ec;
    writeStderr("multistream-supervisor: another multistream-supervisor already runs in " +
                toUtf8(std::filesystem::current_path(ec).wstring()) + "; this one ends\n");
    return 1;
  }
  if (!mutex.ok()) {
    writeStderr(windowsError("multistream-supervisor: CreateMutex", mutexError) + "\n");
    return 1;
  }
  // Only the second supervisor in the folder may not write to the log the first one writes.
  Log log;
  if (Error e = log.open()) writeStderr("multistream-supervisor: " + e.message() + "\n");

  std::filesystem::path dir = programFolder();
  if (dir.empty()) return fail(&log, "cannot tell the folder of multistream-supervisor.exe");
  std::wstring exe = (dir / L"multistream.exe").wstring();
  DWORD attrs = GetFileAttributesW(exe.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY))
    return fail(&log, "no " + toUtf8(exe) + " beside it");

  ScopedHandle screen;
  if (Error e = screenHandle(&screen)) return fail(&log, e.message());

  while (true) {
    Job job;
    if (Error e = job.create()) return fail(&log, e.message());
    HANDLE readEnd, writeEnd;
    // The write end inheritable, for the program; the read end ours alone.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0))
      return fail(&log, windowsError("CreatePipe", GetLastError()));
    ScopedHandle pipeRead(readEnd), pipeWrite(writeEnd);
    SetHandleInformation(pipeRead.get(), HANDLE_FLAG_INHERIT, 0);

    ScopedHandle process;
    if (Error e = startRun(exe, screen.get(), pipeWrite.get(), &job, &process))
      return fail(&log, e.message());
    log.line("multistream-supervisor (process " + std::to_string(GetCurrentProcessId()) +
             "): started multistream.exe (process " + std::to_string(GetProcessId(process.get())) +
             ")");
    pipeWrite.reset();  // the program's end of the pipe is now the only one
    std::thread reader;
    if (Error e = startThread([&] { relay(pipeRead.get(), &log); }, &reader)) {
      // Nothing would read the run's output, and a run whose pipe is full stops writing.
      job.terminate();
      return fail(&log, "reader thread: " + e.message());
    }

    HANDLE waits[2] = {process.get(), interrupted.get()};
    DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0) {
      // Ctrl-C or Ctrl-Break, or no way left to wait for the run: the run and its encoders end
      // with the job, and so do we.
      DWORD code = GetLastError();
      job.terminate();
      reader.join();
      log.line(which == WAIT_OBJECT_0 + 1
                   ? "multistream-supervisor: stopped by Ctrl-C; the run and its encoders ended"
                   : windowsError("multistream-supervisor: waiting for multistream.exe", code) +
                         "; the run and its encoders ended");
      return 1;
    }
    reader.join();
    DWORD code = 1;
    GetExitCodeProcess(process.get(), &code);
    if (code == 0) {
      log.line("multistream-supervisor: multistream.exe ended with success; done");
      return 0;
    }

    FailedRunJob failed;
    failed.waitUntilEmpty = [&job](uint32_t ms) { return job.waitUntilEmpty(ms); };
    failed.terminate = [&job] { job.terminate(); };
    failed.close = [&job] { job = Job(); };
    failed.pause = [&interrupted](uint32_t ms) {
      DWORD waited = WaitForSingleObject(interrupted.get(), ms);
      // A wait that fails still keeps the runs apart.
      if (waited == WAIT_FAILED) Sleep(ms);
      return waited == WAIT_OBJECT_0;
    };
    failed.log = [&log](const std::string& line) { log.line(line); };
    if (!afterFailedRun(code, failed)) return 1;
  }
}
