#include "shell/log.h"

#include <cstdio>
#include <mutex>

#include "shell/os/log_file.h"
#include "shell/timefmt.h"

namespace vesk {

namespace {

std::mutex logMu;
std::intptr_t logFile = -1;  // -1 until a log file is open: lines go to standard error
std::string logPath;
std::uint64_t logRotateAt = kLogRotateBytes;
std::uint64_t logWritten = 0;  // the file's size as we know it: counted, never asked per line

// Under logMu. Renamed while open, so that no line is lost when the fresh file cannot be opened;
// a rotation that fails is tried again only after another rotateAt bytes.
void rotate() {
  logWritten = 0;
  if (!os::replaceFile(logPath, logPath + ".1")) return;
  auto fresh = os::openLogFile(logPath);
  if (!fresh) return;  // lines go on into role.log.1
  os::closeFile(logFile);
  logFile = *fresh;
  logWritten = os::fileSize(logFile);
}

void writeAll(const std::string& text) {
  if (logFile != -1 && logWritten > 0 && logWritten + text.size() > logRotateAt) rotate();
  os::writeFully(logFile, text);
  logWritten += text.size();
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

Status openLogFile(const std::string& path, std::uint64_t rotateAt) {
  std::lock_guard<std::mutex> lock(logMu);
  auto file = os::openLogFile(path);
  if (!file) return failure(file.error());
  logFile = *file;
  logPath = path;
  logRotateAt = rotateAt;
  logWritten = os::fileSize(logFile);
  return {};
}

void closeLogFile() {
  std::lock_guard<std::mutex> lock(logMu);
  os::closeFile(logFile);
  logFile = -1;
}

}  // namespace vesk
