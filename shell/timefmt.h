// Time texts shared by both programs: local time, but for the HTTP date. The texts of "now" are
// made once per second and thread.
#pragma once

#include <ctime>
#include <string>

namespace vesk {

struct LocalTime {
  int year, month, day, hour, minute, second;
  long offsetSeconds;  // east of UTC
};

LocalTime localTime(std::time_t t);
// YYYY-MM-DDThh:mm:ss+hh:mm, or ...Z at offset zero.
std::string rfc3339(const LocalTime& lt);
std::string rfc3339Now();
// hh:mm:ss
std::string clockStamp(const LocalTime& lt);
std::string clockNow();
// YYYY/MM/DD hh:mm:ss (the log-file prefix)
std::string logStampNow();
// The HTTP Date header's value: "Fri, 18 Dec 2026 00:36:54 GMT" (UTC).
std::string httpDateNow();

}  // namespace vesk
