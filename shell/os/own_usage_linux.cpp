#include "shell/os/own_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::os {

namespace {

// The whole of a small /proc file; "" when it cannot be read.
std::string readProcFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The fields of /proc/self/stat after the command name, which may hold spaces and parentheses;
// fields[0] is the state (field 3 of proc(5)).
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  stat.remove_prefix(close + 1);
  while (!stat.empty()) {
    while (!stat.empty() && (stat.front() == ' ' || stat.front() == '\n')) stat.remove_prefix(1);
    auto end = stat.find_first_of(" \n");
    if (!stat.empty()) fields.push_back(stat.substr(0, end));
    stat.remove_prefix(end == std::string_view::npos ? stat.size() : end);
  }
  return fields;
}

std::optional<unsigned long long> number(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// The field of proc(5)'s numbering (1-based, pid and comm being 1 and 2).
std::optional<unsigned long long> statField(const std::vector<std::string_view>& fields, std::size_t n) {
  return n >= 3 && n - 3 < fields.size() ? number(fields[n - 3]) : std::nullopt;
}

// Seconds from the Unix epoch to the boot ("btime" of /proc/stat).
std::optional<unsigned long long> bootTime() {
  std::string stat = readProcFile("/proc/stat");
  auto at = stat.find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  auto start = at + 7;
  auto end = stat.find('\n', start);
  return number(std::string_view(stat).substr(start, end == std::string::npos ? std::string::npos : end - start));
}

std::optional<std::uint64_t> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  const int own = ::dirfd(dir);
  std::uint64_t count = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // The listing's own descriptor is there only while we look.
    if (std::atoi(e->d_name) == own) continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

ProcessFigures processFigures() {
  ProcessFigures f;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::string stat = readProcFile("/proc/self/stat");
  auto fields = statFields(stat);
  auto utime = statField(fields, 14), stime = statField(fields, 15);
  if (utime && stime && ticks > 0) f.cpuSeconds = static_cast<double>(*utime + *stime) / static_cast<double>(ticks);
  if (auto rss = statField(fields, 24); rss && page > 0) f.residentBytes = *rss * static_cast<std::uint64_t>(page);
  // The start never changes, and /proc/stat is the larger read: taken once.
  static const std::optional<double> started = [&]() -> std::optional<double> {
    auto since = statField(fields, 22);
    auto boot = bootTime();
    if (!since || !boot || ticks <= 0) return std::nullopt;
    return static_cast<double>(*boot) + static_cast<double>(*since) / static_cast<double>(ticks);
  }();
  f.startTimeSeconds = started;
  f.openFds = openDescriptors();
  return f;
}

}  // namespace vesk::os
