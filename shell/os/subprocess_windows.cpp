#include "shell/os/subprocess.h"

#include <windows.h>

#include <optional>

#include "shell/os/env_windows.h"
#include "shell/os/paths.h"
#include "shell/utf16.h"

namespace vesk::os {

namespace {

HANDLE openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// Starts a process that inherits exactly the given handles.
bool createProcess(const std::string& exe, const std::vector<std::string>& args, HANDLE in, HANDLE out, HANDLE err,
                   bool hidden, PROCESS_INFORMATION& pi, DWORD extraFlags = 0) {
  std::wstring cmd = toUTF16(quoteArgs(exe, args));
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return false;
  HANDLE handles[3] = {in, out, err};
  DWORD count = (out == err) ? 2 : 3;
  if (in == out) count = 1;
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE), nullptr,
                            nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | (hidden ? STARTF_USESHOWWINDOW : 0);
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  std::wstring app = toUTF16(exe);
  BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                           EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | extraFlags, nullptr, nullptr,
                           &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(attrs);
  return ok != 0;
}

// A program started by runCapture: the process, the job holding it and all it starts, and the
// read end of its output pipe.
struct CapturedChild {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // null when no job could be made: then only the process itself is killed
  HANDLE output = nullptr;
};

// Starts the program hidden, with its output into a fresh pipe, inside a job object that takes
// anything it starts down with it when the run is killed. Nothing when it did not start.
std::optional<CapturedChild> spawnCaptured(const std::string& exe, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return std::nullopt;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE in = openNul(GENERIC_READ), nul = openNul(GENERIC_WRITE);
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim{};
  lim.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job) SetInformationJobObject(job, JobObjectExtendedLimitInformation, &lim, sizeof lim);
  PROCESS_INFORMATION pi{};
  // Started suspended and resumed once in the job, so nothing it starts at once escapes the job.
  bool ok = createProcess(exe, args, in, writeEnd, nul, true, pi, CREATE_SUSPENDED);
  CloseHandle(writeEnd);
  CloseHandle(in);
  CloseHandle(nul);
  if (!ok) {
    CloseHandle(readEnd);
    if (job) CloseHandle(job);
    return std::nullopt;
  }
  if (job) AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  return CapturedChild{pi.hProcess, job, readEnd};
}

// Reads a pipe to its end on a Win32 thread, so that a read that blocks can be cancelled by
// handle.
struct OutputReader {
  HANDLE pipe;
  std::string out;
  bool error = false;
  bool tooLarge = false;
  static DWORD WINAPI run(void* p) {
    auto* self = static_cast<OutputReader*>(p);
    char buf[8192];
    DWORD got = 0;
    while (ReadFile(self->pipe, buf, sizeof buf, &got, nullptr) && got > 0) {
      if (self->out.size() + got > kMaxCapturedOutput) {
        self->tooLarge = true;
        return 0;
      }
      self->out.append(buf, got);
    }
    DWORD e = GetLastError();
    self->error = e != ERROR_BROKEN_PIPE && e != ERROR_SUCCESS && e != ERROR_OPERATION_ABORTED;
    return 0;
  }
};

// Collects the child's output into `reader` until the pipe ends and the child exits, at most until
// the deadline. A run past it, or with output past the cap, is killed with its job, which closes
// the pipe's last writer and so ends the reader. The fault that ended the run, if any.
std::optional<RunFault> pumpOutput(const CapturedChild& child, OutputReader& reader,
                                   std::chrono::steady_clock::time_point deadline) {
  HANDLE thread = CreateThread(nullptr, 0, &OutputReader::run, &reader, 0, nullptr);
  if (!thread) OutputReader::run(&reader);  // no thread to be had: read inline, bounded by the cap only
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(ms.count() > 0 ? ms.count() : 0);
  };
  // The reader ends when every writer has closed the pipe, or at the cap; then the tool itself.
  std::optional<RunFault> fault;
  if (thread && WaitForSingleObject(thread, left()) == WAIT_TIMEOUT) fault = RunFault::timedOut;
  else if (reader.tooLarge) fault = RunFault::tooLarge;
  else if (WaitForSingleObject(child.process, left()) == WAIT_TIMEOUT) fault = RunFault::timedOut;
  if (fault) {
    if (child.job) TerminateJobObject(child.job, 1);
    TerminateProcess(child.process, 1);
    WaitForSingleObject(child.process, INFINITE);
    if (thread && WaitForSingleObject(thread, 2000) == WAIT_TIMEOUT) {
      CancelSynchronousIo(thread);
      WaitForSingleObject(thread, INFINITE);
    }
  }
  if (thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  if (!fault && reader.error) fault = RunFault::readFailed;
  return fault;
}

// Lets the ended child go: its exit code, -1 when the run failed (its code then counts for nothing).
int reap(const CapturedChild& child, bool killed) {
  CloseHandle(child.output);
  DWORD code = 1;
  int exitCode = -1;
  if (!killed && GetExitCodeProcess(child.process, &code)) exitCode = static_cast<int>(code);
  CloseHandle(child.process);
  if (child.job) CloseHandle(child.job);
  return exitCode;
}

}  // namespace

// Every absolute folder of the list, every extension of PATHEXT.
std::string lookPath(const std::string& program, const std::string& path) {
  std::string exts = environmentVariable(L"PATHEXT");
  if (exts.empty()) exts = ".com;.exe;.bat;.cmd";
  std::vector<std::string> extList;
  for (size_t i = 0; i <= exts.size();) {
    size_t j = exts.find(';', i);
    if (j == std::string::npos) j = exts.size();
    if (j > i) extList.push_back(exts.substr(i, j - i));
    i = j + 1;
  }
  auto tryFile = [&](const std::string& base) -> std::string {
    auto dot = base.rfind('.');
    auto slash = base.find_last_of("\\/");
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      DWORD a = GetFileAttributesW(toUTF16(base).c_str());
      if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) return base;
    }
    for (const auto& e : extList) {
      std::string f = base + e;
      DWORD a = GetFileAttributesW(toUTF16(f).c_str());
      if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) return f;
    }
    return {};
  };
  if (program.find_first_of("\\/:") != std::string::npos) return tryFile(program);
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find(';', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    i = j + 1;
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // A relative folder would be looked up from the current folder.
    if (!isAbsolutePath(dir)) continue;
    if (auto f = tryFile(joinPath(dir, program)); !f.empty()) return f;
  }
  return {};
}

Status startDetached(const std::string& program, const std::vector<std::string>& args, bool searchPath) {
  std::string exe = searchPath ? lookPath(program, environmentVariable(L"PATH")) : program;
  if (exe.empty()) return failure(program + ": not found on the search path");
  HANDLE in = openNul(GENERIC_READ), out = openNul(GENERIC_WRITE);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    return failure(program + ": no null device");
  }
  PROCESS_INFORMATION pi{};
  bool ok = createProcess(exe, args, in, out, out, false, pi);
  CloseHandle(in);
  CloseHandle(out);
  if (!ok) return failure(program + ": could not be started");
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

Result<ProgramRun> runCapture(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds bound) {
  std::string exe = lookPath(program, environmentVariable(L"PATH"));
  if (exe.empty()) return runFailure(RunFault::notFound, program, bound);
  std::optional<CapturedChild> child = spawnCaptured(exe, args);
  if (!child) return runFailure(RunFault::notStarted, program, bound);
  OutputReader reader{child->output};
  std::optional<RunFault> fault = pumpOutput(*child, reader, std::chrono::steady_clock::now() + bound);
  ProgramRun r;
  r.exitCode = reap(*child, fault.has_value());
  if (fault) return runFailure(*fault, program, bound);
  r.out = std::move(reader.out);
  return r;
}

}  // namespace vesk::os
