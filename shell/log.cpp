#include "shell/log.h"

#include <cstdio>

#include "shell/mutex.h"
#include "shell/os/log_file.h"
#include "shell/timefmt.h"

namespace vesk {

namespace {

// The program's one log: where its lines go and how large the file has grown, behind one lock.
class LogSink {
 public:
  Status open(const std::string& path, std::uint64_t rotateAt) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto opened = os::openLogFile(path);
    if (!opened) return failure(opened.error());
    file_ = *opened;
    path_ = path;
    rotateAt_ = rotateAt;
    written_ = os::fileSize(file_);
    return {};
  }

  void close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    os::closeFile(file_);
    file_ = -1;
  }

  void write(const std::string& text) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (file_ != -1 && written_ > 0 && written_ + text.size() > rotateAt_) rotate();
    os::writeFully(file_, text);
    written_ += text.size();
  }

 private:
  // Renamed while open, so that no line is lost when the fresh file cannot be opened; a rotation
  // that fails is tried again only after another rotateAt bytes.
  void rotate() REQUIRES(mu_) {
    written_ = 0;
    if (!os::replaceFile(path_, path_ + ".1")) return;
    auto fresh = os::openLogFile(path_);
    if (!fresh) return;  // lines go on into role.log.1
    os::closeFile(file_);
    file_ = *fresh;
    written_ = os::fileSize(file_);
  }

  Mutex mu_;
  std::intptr_t file_ GUARDED_BY(mu_) = -1;  // -1 until a log file is open: lines go to standard error
  std::string path_ GUARDED_BY(mu_);
  std::uint64_t rotateAt_ GUARDED_BY(mu_) = kLogRotateBytes;
  std::uint64_t written_ GUARDED_BY(mu_) = 0;  // the file's size as we know it: counted, never asked per line
};

// Never destroyed: threads still running at exit may log.
LogSink& sink() {
  static LogSink* const theSink = new LogSink;
  return *theSink;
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

void logLine(std::string_view message) { sink().write(logLineText(logStampNow(), message)); }

Status openLogFile(const std::string& path, std::uint64_t rotateAt) { return sink().open(path, rotateAt); }

void closeLogFile() { sink().close(); }

}  // namespace vesk
