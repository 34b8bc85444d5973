#include "shell/log.h"

#include <cstdio>
#include <mutex>

#include "shell/timefmt.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vesk {

namespace {

std::mutex logMu;
#ifdef _WIN32
HANDLE logHandle = INVALID_HANDLE_VALUE;
#else
int logFd = -1;
#endif

void writeAll(const std::string& text) {
#ifdef _WIN32
  HANDLE h = logHandle != INVALID_HANDLE_VALUE ? logHandle : GetStdHandle(STD_ERROR_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  DWORD done = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
#else
  int fd = logFd >= 0 ? logFd : 2;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
#endif
}

std::string hex(unsigned long long v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", v);
  return buf;
}

}  // namespace

std::string formatMessage(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out.push_back(c);
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    switch (a.kind) {
      case FmtArg::Kind::Text: out += a.text; break;
      case FmtArg::Kind::Bool: out += a.b ? "true" : "false"; break;
      case FmtArg::Kind::Int:
        out += verb == 'x' ? hex(static_cast<unsigned long long>(a.i)) : std::to_string(a.i);
        break;
      case FmtArg::Kind::UInt:
        out += verb == 'x' ? hex(a.u) : std::to_string(a.u);
        break;
    }
  }
  return out;
}

std::string logLineText(std::string_view stamp, std::string_view message) {
  std::string line;
  line.reserve(stamp.size() + message.size() + 2);
  line.append(stamp);
  line.push_back(' ');
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  std::string line = logLineText(logStampNow(), message);
  std::lock_guard<std::mutex> lock(logMu);
  writeAll(line);
}

bool openLogFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(logMu);
#ifdef _WIN32
  int wlen = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wpath(wlen > 0 ? wlen : 0, L'\0');
  if (wlen > 0) MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wpath.data(), wlen);
  HANDLE h = CreateFileW(wpath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  logHandle = h;
  SetStdHandle(STD_ERROR_HANDLE, h);
  // The C runtime's standard error too, so library output reaches the file.
  HANDLE dup = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(dup), _O_WRONLY | _O_APPEND);
    if (fd >= 0 && _dup2(fd, 2) == 0) _close(fd);
  }
  return true;
#else
  // A planted link must not turn our log lines into writes to another file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  logFd = fd;
  // Library output that goes to standard error lands in the log too.
  ::dup2(fd, 2);
  return true;
#endif
}

void closeLogFile() {
  std::lock_guard<std::mutex> lock(logMu);
#ifdef _WIN32
  if (logHandle != INVALID_HANDLE_VALUE) CloseHandle(logHandle);
  logHandle = INVALID_HANDLE_VALUE;
#else
  if (logFd >= 0) ::close(logFd);
  logFd = -1;
#endif
}

}  // namespace vesk
