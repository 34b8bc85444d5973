#include "shell/timefmt.h"

#include <cstdio>

#include "shell/os/calendar.h"

namespace vesk {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The current second's text, kept per thread and made again only when the second changes: the log
// stamps every line and the server dates every answer, mostly many times within one second.
struct SecondText {
  std::time_t second = -1;
  std::string text;
};

const std::string& textOfThisSecond(SecondText& kept, std::string (*make)(std::time_t)) {
  std::time_t now = std::time(nullptr);
  if (now != kept.second) {
    kept.text = make(now);
    kept.second = now;
  }
  return kept.text;
}

std::string rfc3339At(std::time_t t) { return rfc3339(localTime(t)); }

std::string logStampAt(std::time_t t) {
  LocalTime lt = localTime(t);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", lt.year, lt.month, lt.day, lt.hour,
                        lt.minute, lt.second);
  return std::string(buf, n);
}

std::string httpDateAt(std::time_t t) {
  std::tm tm = os::utcCalendar(t);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

}  // namespace

LocalTime localTime(std::time_t t) {
  std::tm tm = os::localCalendar(t);
  LocalTime lt{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
  // The offset is the local wall time read as UTC minus the instant itself.
  long long wall = daysFromCivil(lt.year, lt.month, lt.day) * 86400 + lt.hour * 3600 + lt.minute * 60 + lt.second;
  lt.offsetSeconds = static_cast<long>(wall - static_cast<long long>(t));
  return lt;
}

std::string rfc3339(const LocalTime& lt) {
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.year, lt.month, lt.day, lt.hour,
                        lt.minute, lt.second);
  std::string s(buf, n);
  if (lt.offsetSeconds == 0) return s + "Z";
  long off = lt.offsetSeconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  off /= 60;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 60, off % 60);
  return s + std::string(buf, n);
}

std::string rfc3339Now() {
  thread_local SecondText kept;
  return textOfThisSecond(kept, rfc3339At);
}

std::string clockStamp(const LocalTime& lt) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", lt.hour, lt.minute, lt.second);
  return std::string(buf, n);
}

std::string clockNow() { return clockStamp(localTime(std::time(nullptr))); }

std::string logStampNow() {
  thread_local SecondText kept;
  return textOfThisSecond(kept, logStampAt);
}

std::string httpDateNow() {
  thread_local SecondText kept;
  return textOfThisSecond(kept, httpDateAt);
}

}  // namespace vesk
