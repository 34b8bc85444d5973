#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <io.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>


#include "shell/os.h"
#include "shell/os/user_windows.h"
#include "shell/utf16.h"

namespace vesk::os {

namespace {

std::string envVar(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(name, buf.data(), n);
  buf.resize(n);
  return toUTF8(buf);
}

bool isSep(char c) { return c == '\\' || c == '/'; }

// A drive path (C:\...) or a UNC path (\\server\...): never taken from the current folder or drive.
bool isAbsolute(const std::string& p) {
  char drive = static_cast<char>(p.empty() ? 0 : p[0] | 0x20);
  if (p.size() >= 3 && drive >= 'a' && drive <= 'z' && p[1] == ':' && isSep(p[2])) return true;
  return p.size() >= 2 && isSep(p[0]) && isSep(p[1]);
}

}  // namespace

// Every absolute folder of the list, every extension of PATHEXT.
std::string lookPath(const std::string& program, const std::string& path) {
  std::string exts = envVar(L"PATHEXT");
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
    if (!isAbsolute(dir)) continue;
    if (auto f = tryFile(joinPath(dir, program)); !f.empty()) return f;
  }
  return {};
}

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

}  // namespace

std::string userCacheDir() { return envVar(L"LocalAppData"); }

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string t = toUTF8(std::wstring(buf, n));
  while (t.size() > 3 && isSep(t.back())) t.pop_back();
  return t;
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (isSep(a.back())) return a + b;
  return a + "\\" + b;
}

std::string dirName(const std::string& path) {
  auto slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return {};
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
}

std::string executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return toUTF8(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

std::string startPath() {
  std::vector<std::string> args = commandLine(0, nullptr);
  return args.empty() ? std::string() : args[0];
}

bool isAbsolutePath(const std::string& path) { return isAbsolute(path); }

std::string absolutePath(const std::string& path) {
  std::wstring in = toUTF16(path.empty() ? std::string(".") : path);
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetFullPathNameW(in.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return {};
    if (n < buf.size()) return toUTF8(buf.substr(0, n));
    buf.resize(n);
  }
}

bool isDirectory(const std::string& path) {
  DWORD a = GetFileAttributesW(toUTF16(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool exists(const std::string& path) { return GetFileAttributesW(toUTF16(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool makeDirs(const std::string& path) {
  if (path.empty()) return false;
  if (isDirectory(path)) return true;
  std::string parent = dirName(path);
  if (!parent.empty() && parent != path && !isDirectory(parent)) makeDirs(parent);
  if (CreateDirectoryW(toUTF16(path).c_str(), nullptr)) return true;
  return isDirectory(path);
}

// The plain name: the temporary folder is the user's own here (under the user's profile, open to
// that user, SYSTEM and administrators only), not a folder shared by every user as on Linux.
std::string tempCacheFolder() { return joinPath(tempDir(), "VESK-Shell"); }

namespace {

// True when an allowing entry of the folder's DACL lets someone other than us or the system's
// own accounts add, remove or re-permission what is in it. No DACL at all lets everyone.
bool othersMayWrite(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(toUTF16(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS)
    return true;
  std::vector<unsigned char> us = processUserSid(GetCurrentProcess());
  std::vector<std::vector<unsigned char>> trusted = {us};
  for (WELL_KNOWN_SID_TYPE t : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (CreateWellKnownSid(t, nullptr, sid.data(), &size)) trusted.emplace_back(sid.begin(), sid.begin() + size);
  }
  PSID installer = nullptr;
  if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer)) {
    auto* p = static_cast<unsigned char*>(installer);
    trusted.emplace_back(p, p + GetLengthSid(installer));
    LocalFree(installer);
  }
  const ACCESS_MASK writes = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                             WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  bool others = dacl == nullptr || us.empty();
  for (DWORD i = 0; !others && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* head = static_cast<ACE_HEADER*>(ace);
    // Entries that only pass on to what is made inside count when that is made, not here.
    if (head->AceType != ACCESS_ALLOWED_ACE_TYPE || (head->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!(allowed->Mask & writes)) continue;
    auto* sid = reinterpret_cast<unsigned char*>(&allowed->SidStart);
    std::vector<unsigned char> who(sid, sid + GetLengthSid(sid));
    others = std::find(trusted.begin(), trusted.end(), who) == trusted.end();
  }
  LocalFree(sd);
  return others;
}

}  // namespace

bool makePrivateDir(const std::string& path) {
  if (!makeDirs(path)) return false;
  // A junction or link would lead the log somewhere else.
  DWORD a = GetFileAttributesW(toUTF16(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  return !othersMayWrite(path);
}

std::vector<std::string> commandLine(int argc, char** argv) {
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wargv) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(toUTF8(wargv[i]));
  LocalFree(wargv);
  return out;
}

std::string hostName() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) return {};
  buf.resize(n);
  return toUTF8(buf);
}

std::string workingDir() {
  // The folder may change between the size query and the read; try again when it grew.
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD need = GetCurrentDirectoryW(0, nullptr);
    if (need == 0) return {};
    std::wstring buf(need, L'\0');
    DWORD n = GetCurrentDirectoryW(need, buf.data());
    if (n == 0) return {};
    if (n < need) {
      buf.resize(n);
      return toUTF8(buf);
    }
  }
  return {};
}

bool startDetached(const std::string& program, const std::vector<std::string>& args, bool searchPath) {
  std::string exe = searchPath ? lookPath(program, envVar(L"PATH")) : program;
  if (exe.empty()) return false;
  HANDLE in = openNul(GENERIC_READ), out = openNul(GENERIC_WRITE);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    return false;
  }
  PROCESS_INFORMATION pi{};
  bool ok = createProcess(exe, args, in, out, out, false, pi);
  CloseHandle(in);
  CloseHandle(out);
  if (!ok) return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

Result<programRun> runCapture(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds bound) {
  std::string exe = lookPath(program, envVar(L"PATH"));
  if (exe.empty()) return runFailure(runFault::notFound, program, bound);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return runFailure(runFault::notStarted, program, bound);
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE in = openNul(GENERIC_READ), nul = openNul(GENERIC_WRITE);
  // A job object takes anything the tool starts down with it when the run is killed.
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
    return runFailure(runFault::notStarted, program, bound);
  }
  if (job) AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  bool timedOut = false, tooLarge = false;
  auto deadline = std::chrono::steady_clock::now() + bound;
  // A Win32 reader thread, so that its blocking read can be cancelled by handle.
  struct Reader {
    HANDLE pipe;
    std::string out;
    bool error = false;
    bool tooLarge = false;
    static DWORD WINAPI run(void* p) {
      auto* self = static_cast<Reader*>(p);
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
  } reader{readEnd};
  HANDLE thread = CreateThread(nullptr, 0, &Reader::run, &reader, 0, nullptr);
  if (!thread) {
    Reader::run(&reader);  // no thread to be had: read inline, bounded by the cap only
  }
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(ms.count() > 0 ? ms.count() : 0);
  };
  // The reader ends when every writer has closed the pipe, or at the cap; then the tool itself.
  bool killed = false;
  if (thread && WaitForSingleObject(thread, left()) == WAIT_TIMEOUT) {
    timedOut = killed = true;
  } else if (reader.tooLarge) {
    tooLarge = killed = true;
  } else if (WaitForSingleObject(pi.hProcess, left()) == WAIT_TIMEOUT) {
    timedOut = killed = true;
  }
  if (killed) {
    if (job) TerminateJobObject(job, 1);
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    // Killing the tree closes the pipe's last writer, which ends the reader; cancel it if not.
    if (thread && WaitForSingleObject(thread, 2000) == WAIT_TIMEOUT) {
      CancelSynchronousIo(thread);
      WaitForSingleObject(thread, INFINITE);
    }
  }
  if (thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  CloseHandle(readEnd);
  DWORD code = 1;
  programRun r;
  if (!killed && GetExitCodeProcess(pi.hProcess, &code)) r.exitCode = static_cast<int>(code);
  CloseHandle(pi.hProcess);
  if (job) CloseHandle(job);
  if (timedOut) return runFailure(runFault::timedOut, program, bound);
  if (tooLarge) return runFailure(runFault::tooLarge, program, bound);
  if (reader.error) return runFailure(runFault::readFailed, program, bound);
  r.out = std::move(reader.out);
  return r;
}

void limitHeap() {}  // the Windows heap needs no such setting

void exitNow(int code) { TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code)); ExitProcess(code); }

bool isWindows() { return true; }

std::tm utcCalendar(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

std::tm localCalendar(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

std::intptr_t openLogFile(const std::string& path) {
  // Shared for deletion too, so that the file can be renamed aside while we (and other instances)
  // hold it open.
  HANDLE h = CreateFileW(toUTF16(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  SetStdHandle(STD_ERROR_HANDLE, h);
  // The C runtime's standard error too, so library output reaches the file.
  HANDLE dup = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(dup), _O_WRONLY | _O_APPEND);
    if (fd >= 0 && _dup2(fd, 2) == 0) _close(fd);
  }
  return reinterpret_cast<std::intptr_t>(h);
}

std::uint64_t fileSize(std::intptr_t file) {
  LARGE_INTEGER size{};
  if (file == -1 || !GetFileSizeEx(reinterpret_cast<HANDLE>(file), &size)) return 0;
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool replaceFile(const std::string& from, const std::string& to) {
  return MoveFileExW(toUTF16(from).c_str(), toUTF16(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

void writeFully(std::intptr_t file, std::string_view text) {
  HANDLE h = file != -1 ? reinterpret_cast<HANDLE>(file) : GetStdHandle(STD_ERROR_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  DWORD done = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

void closeFile(std::intptr_t file) {
  if (file != -1) CloseHandle(reinterpret_cast<HANDLE>(file));
}

}  // namespace vesk::os
