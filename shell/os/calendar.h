// The calendar fields of an instant, through each C library's thread-safe call
// (calendar_linux.cpp, calendar_windows.cpp).
#pragma once

#include <ctime>

namespace vesk::os {

// The calendar fields of an instant in UTC, and in the local time zone.
std::tm utcCalendar(std::time_t t);
std::tm localCalendar(std::time_t t);

}  // namespace vesk::os
