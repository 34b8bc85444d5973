#include "cmd/server/session_ids.h"

#include <chrono>

namespace vesk::server {

bool validSessionId(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == ':' || c == '@';
    if (!ok) return false;
  }
  return true;
}

std::string base36(std::uint64_t v) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char buf[16];
  size_t i = sizeof buf;
  do {
    buf[--i] = digits[v % 36];
    v /= 36;
  } while (v != 0);
  return std::string(buf + i, sizeof buf - i);
}

std::string generatedId() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return base36(static_cast<std::uint64_t>(ns.count()));
}

}  // namespace vesk::server
