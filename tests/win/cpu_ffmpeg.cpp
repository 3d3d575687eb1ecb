// Stand-in ffmpeg.exe for machines without an NVIDIA GPU, the Windows form of
// tests/e2e/cpu-ffmpeg/ffmpeg: runs the real ffmpeg.exe with multistream's NVENC-only options
// mapped to libx264 and every other argument unchanged, its standard handles passed through,
// and exits with the real encoder's exit code. Found through PATH as ffmpeg.exe.
//
// MULTISTREAM_REAL_FFMPEG names the real ffmpeg.exe (another folder's); without it, the next
// ffmpeg.exe on PATH that is not this file.
// MULTISTREAM_WRAPPER_SECONDS=N, when set, limits the output to N seconds so that the encoder
// ends by itself with status 0, as a finished stream would.
// MULTISTREAM_WRAPPER_MAP=0 leaves the NVENC options alone.
// MULTISTREAM_WRAPPER_PIDS names a folder (a Windows path) where the stand-in writes PID.out, PID
// its own process id, holding its last argument (the output address), the real encoder's process
// id and 1 when that runs in the stand-in's job (else 0), one a line: the test that ends an
// encoder finds there the one of a key.
// MULTISTREAM_X264_PRESET is the x264 preset for NVENC's p1-p7, ultrafast by default: under
// Wine one 1280x800 all-intra 8 Mbit/s stream costs about a quarter of a core with it (a third
// with superfast, half with veryfast), so that two streams keep real time on two shared cores.
#include <windows.h>
//
#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "env_win.h"
#include "handle_win.h"
#include "path_search.h"
#include "utf16.h"

namespace {

// The arguments as the real encoder gets them.
std::vector<std::string> mapped(const std::vector<std::string>& in, bool map,
                                const std::string& preset, const std::string& seconds) {
  std::vector<std::string> out;
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string& a = in[i];
    bool hasValue = i + 1 < in.size();
    const std::string value = hasValue ? in[i + 1] : "";
    if (map && hasValue) {
      if ((a == "-c:v" || a == "-vcodec" || a == "-codec:v") && value == "h264_nvenc") {
        out.insert(out.end(), {a, "libx264"});
        ++i;
        continue;
      }
      if (a == "-preset" && value.size() == 2 && value[0] == 'p' && value[1] >= '1' &&
          value[1] <= '7') {
        out.insert(out.end(), {a, preset});
        ++i;
        continue;
      }
      if (a == "-tune" && (value == "ull" || value == "ll")) {
        out.insert(out.end(), {a, "zerolatency"});
        ++i;
        continue;
      }
      // libx264 has no such option; with "-bf 0" there are no B-frames to refer to anyway.
      if (a == "-b_ref_mode") {
        ++i;
        continue;
      }
    }
    out.push_back(a);
  }
  // "-t" before the last argument, the output address, makes it an output option: the encoder
  // writes N seconds of the looped input, sends "progress=end" and exits with status 0.
  if (!seconds.empty() && !out.empty()) out.insert(out.end() - 1, {"-t", seconds});
  return out;
}

bool sameFile(const std::wstring& a, const std::wstring& b) {
  wchar_t fa[MAX_PATH], fb[MAX_PATH];
  if (!GetFullPathNameW(a.c_str(), MAX_PATH, fa, nullptr) ||
      !GetFullPathNameW(b.c_str(), MAX_PATH, fb, nullptr))
    return false;
  return CompareStringOrdinal(fa, -1, fb, -1, TRUE) == CSTR_EQUAL;
}

// The real encoder: MULTISTREAM_REAL_FFMPEG, else the first ffmpeg.exe on PATH but this one.
std::wstring realEncoder() {
  std::string named = envVar(L"MULTISTREAM_REAL_FFMPEG");
  if (!named.empty()) return toUtf16(named);
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string path = envVar(L"PATH");
  for (const std::string& c : searchCandidates("ffmpeg", path.c_str(), ".EXE").candidates) {
    std::wstring w = toUtf16(c);
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    if (n > 0 && n < MAX_PATH && sameFile(w, self)) continue;
    return w;
  }
  return L"";
}

// A job that ends the real encoder once the last handle to it closes, ours: when this stand-in
// ends, however it ends (TerminateProcess too), its encoder ends with it, as one process would.
// Else ending the stand-in, as multistream ends a stalled encoder, would leave the real encoder
// publishing the key beside the next one. Null when the system refuses such a job. Wine 8 does
// not always end the encoder so (doc/testing.md).
ScopedHandle killOnCloseJob() {
  ScopedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.ok()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits))
    return ScopedHandle();
  return job;
}

// PID.out in MULTISTREAM_WRAPPER_PIDS, when set: the output address, the real encoder's id, and 1
// when it is in our job (else 0).
void recordPids(const std::vector<std::string>& args, DWORD encoder, bool inJob) {
  std::string dir = envVar(L"MULTISTREAM_WRAPPER_PIDS");
  if (dir.empty() || args.empty()) return;
  std::wstring name = toUtf16(dir) + L"\\" + std::to_wstring(GetCurrentProcessId());
  // Written under another name first: the test reads only whole records.
  {
    std::ofstream out(std::filesystem::path(name + L".tmp"), std::ios::binary);
    out << args.back() << "\n" << encoder << "\n" << (inJob ? 1 : 0) << "\n";
  }
  MoveFileExW((name + L".tmp").c_str(), (name + L".out").c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 126;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(toUtf8(argv[i]));
  LocalFree(argv);

  std::string preset = envVar(L"MULTISTREAM_X264_PRESET");
  if (preset.empty()) preset = "ultrafast";
  args = mapped(args, envVar(L"MULTISTREAM_WRAPPER_MAP") != "0", preset,
                envVar(L"MULTISTREAM_WRAPPER_SECONDS"));

  std::wstring real = realEncoder();
  if (real.empty()) {
    std::fputs("cpu-ffmpeg: no real ffmpeg.exe (MULTISTREAM_REAL_FFMPEG, or on PATH)\n", stderr);
    return 127;
  }
  // Our own standard handles, whatever they are (multistream gives the null device): the encoder
  // sees what it would see if multistream had started it.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring cmd = toUtf16(commandLine("ffmpeg", args));
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts is outside it.
  ScopedHandle job = killOnCloseJob();
  if (!CreateProcessW(real.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                      nullptr, &si, &pi)) {
    std::fprintf(stderr, "cpu-ffmpeg: cannot start %s: error %lu\n", toUtf8(real).c_str(),
                 GetLastError());
    return 127;
  }
  ScopedHandle thread(pi.hThread), process(pi.hProcess);
  // Where the job cannot take it (a job of ours that forbids nesting, say), it runs as before:
  // ended with us only by whoever ends our whole job.
  bool inJob = job.ok() && AssignProcessToJobObject(job.get(), process.get());
  if (!inJob)
    std::fprintf(stderr, "cpu-ffmpeg: the real encoder runs outside a job of its own: error %lu\n",
                 GetLastError());
  recordPids(args, pi.dwProcessId, inJob);
  ResumeThread(thread.get());
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}
