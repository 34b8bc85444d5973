/*
 * Both conversions fill a caller-owned struct, so threads share no static result.
 */
#include "shell/os/calendar.h"

namespace vesk::os {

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

}  // namespace vesk::os
