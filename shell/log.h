// The program log: one line per message, "YYYY/MM/DD hh:mm:ss message\n", each line written
// whole with a single write under the logger's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shell/result.h"

namespace vesk {

// One printf-style argument: %s text, %d integer, %x unsigned hex, %v text or "true"/"false".
struct FmtArg {
  enum class Kind { Text, Int, UInt, Bool } kind;
  std::string text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  bool b = false;

  FmtArg(const char* s) : kind(Kind::Text), text(s ? s : "") {}
  FmtArg(std::string_view s) : kind(Kind::Text), text(s) {}
  FmtArg(const std::string& s) : kind(Kind::Text), text(s) {}
  FmtArg(bool v) : kind(Kind::Bool), b(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  FmtArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind = Kind::Int;
      i = v;
    } else {
      kind = Kind::UInt;
      u = v;
    }
  }
};

std::string formatMessage(std::string_view fmt, const std::vector<FmtArg>& args);

// Each time the log would pass this size it is rotated: role.log becomes role.log.1 (replacing
// an older one, so one old file is kept) and a fresh role.log is opened.
inline constexpr std::uint64_t kLogRotateBytes = 10u << 20;

// Opens (creating, appending) the log file; on success all later lines and the process's
// standard error go there. Fails with "<path>: cannot be opened". `rotateAt` is for tests.
Status openLogFile(const std::string& path, std::uint64_t rotateAt = kLogRotateBytes);
void closeLogFile();

// Writes one line: date, time, message, and a line feed unless the message ends with one.
void logLine(std::string_view message);

template <class... A>
void logf(std::string_view fmt, A&&... args) {
  logLine(formatMessage(fmt, {FmtArg(std::forward<A>(args))...}));
}

// The full line as written, for a given message and stamp (exposed for tests).
std::string logLineText(std::string_view stamp, std::string_view message);

}  // namespace vesk
