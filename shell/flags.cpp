#include "shell/flags.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace vesk {

namespace {

std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Base prefixes 0x, 0o, 0b and a leading 0 for octal, and "_" between digits, as Go's
// strconv.ParseInt(s, 0, 64) reads them.
std::optional<std::int64_t> parseInt(const std::string& s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  bool prefixed = false, zeroOctal = false;
  if (s.size() - i >= 2 && s[i] == '0') {
    char b = static_cast<char>(s[i + 1] | 0x20);
    prefixed = true;
    if (b == 'x') base = 16, i += 2;
    else if (b == 'o') base = 8, i += 2;
    else if (b == 'b') base = 2, i += 2;
    else base = 8, i += 1, zeroOctal = true;
  }
  enum { Start, Prefix, Digit, Underscore } prev = prefixed ? Prefix : Start;
  std::string digits;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!prefixed || (prev != Prefix && prev != Digit)) return std::nullopt;
      prev = Underscore;
      continue;
    }
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') v = (c | 0x20) - 'a' + 10;
    if (v < 0 || v >= base) return std::nullopt;
    digits.push_back(c);
    prev = Digit;
  }
  if (prev == Underscore) return std::nullopt;
  if (digits.empty()) {
    if (!zeroOctal) return std::nullopt;
    digits = "0";  // "0_" was refused above, so this is "00"-like input
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long u = std::strtoull(digits.c_str(), &end, base);
  if (errno == ERANGE || *end) return std::nullopt;
  if (neg) {
    if (u > 9223372036854775808ULL) return std::nullopt;
    return static_cast<std::int64_t>(0 - u);
  }
  if (u > 9223372036854775807ULL) return std::nullopt;
  return static_cast<std::int64_t>(u);
}

}  // namespace

std::string usageText(const FlagSpec& spec) {
  // One entry per flag, in the order of their names.
  std::string text = "Usage of " + spec.program + ":\n" +
                     "  -no-browser\n    \t" + spec.noBrowserUsage + "\n" +
                     "  -port int\n    \tlocal port (default " + std::to_string(spec.defaultPort) + ")\n";
  if (!spec.serverUsage.empty()) text += "  -server string\n    \t" + spec.serverUsage + "\n";
  if (!spec.trayUsage.empty()) text += "  -tray\n    \t" + spec.trayUsage + "\n";
  return text;
}

FlagParse parseFlags(const std::vector<std::string>& args, const FlagSpec& spec) {
  FlagParse r;
  r.flags.port = spec.defaultPort;
  auto fail = [&](const std::string& msg) {
    r.outcome = FlagParse::Outcome::Error;
    r.message = msg + "\n" + usageText(spec);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag ("-" alone included)
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends the flags
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool* boolean = name == "no-browser"                          ? &r.flags.noBrowser
                    : name == "tray" && !spec.trayUsage.empty() ? &r.flags.tray
                                                                : nullptr;
    if (boolean) {
      if (!value) {
        *boolean = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b) return fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
      *boolean = *b;
      continue;
    }
    if (name == "server" && !spec.serverUsage.empty()) {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      r.flags.server = *value;
      continue;
    }
    if (name == "port") {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      auto v = parseInt(*value);
      if (!v) {
        bool range = false;
        // A well-formed integer outside 64 bits is a range error, the rest a syntax error.
        std::string t = *value;
        if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.erase(0, 1);
        range = !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
        return fail("invalid value \"" + *value + "\" for flag -" + name + ": " +
                    (range ? "value out of range" : "parse error"));
      }
      r.flags.port = *v;
      continue;
    }
    if (name == "help" || name == "h") {
      r.outcome = FlagParse::Outcome::Help;
      r.message = usageText(spec);
      return r;
    }
    return fail("flag provided but not defined: -" + name);
  }
  return r;
}

}  // namespace vesk
