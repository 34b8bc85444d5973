// Time texts shared by both programs, all in local time.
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

}  // namespace vesk
