// The command line of both programs: -port and -no-browser (and the client's -tray and -server),
// written the way Go's flag package
// reads them (one or two dashes, "=value" or the next argument for the integer, bare booleans,
// parsing stops at the first non-flag or after "--").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

struct FlagSpec {
  std::string program;         // shown in "Usage of %s:"
  std::int64_t defaultPort;    // the base port
  std::string noBrowserUsage;  // usage text of -no-browser
  std::string trayUsage = {};  // usage text of -tray; empty for a program without that flag
  std::string serverUsage = {};  // usage text of -server; empty for a program without that flag
};

struct Flags {
  std::int64_t port = 0;
  bool noBrowser = false;
  bool tray = false;
  std::optional<std::string> server;  // -server's value, as given
};

struct FlagParse {
  enum class Outcome { Ok, Help, Error } outcome = Outcome::Ok;
  Flags flags;
  // For Help: the usage text. For Error: the error line followed by the usage text.
  std::string message;
};

FlagParse parseFlags(const std::vector<std::string>& args, const FlagSpec& spec);
std::string usageText(const FlagSpec& spec);

}  // namespace vesk
