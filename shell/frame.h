// The start-up frame both programs run: command line, cache folder, log file and port search.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/flags.h"
#include "shell/serving.h"

namespace vesk {

struct FrameParams {
  std::string role;            // "client" / "server"
  std::int64_t basePort;       // default of -port
  std::string noBrowserUsage;  // usage text of -no-browser
  bool logBesideExecutable;    // second attempt at the log file
  std::string trayUsage = {};  // usage text of -tray; empty for a program without that flag
  std::string serverUsage = {};  // usage text of -server; empty for a program without that flag
};

// Reads the command line; on help or error prints to standard error and exits (0 / 2).
Flags readCommandLine(const std::vector<std::string>& argv, const FrameParams& params);

// The user's cache folder, else the temporary folder (the folder that holds "VESK-Shell").
std::string cacheRoot();
// cacheRoot()/VESK-Shell, created with its parents (failures ignored); without a user cache
// folder, os::tempCacheFolder() when it is private to us, else "" (no cache folder).
std::string prepareCacheFolder();
// Opens role.log in the cache folder, else (when asked) beside the executable. Fails with the
// last place's reason, or "no folder for the log" when there was none to try; start-up goes on
// without a file (its lines then go to standard error).
Status openRoleLog(const std::string& cacheFolder, const FrameParams& params);

// Start-up's shared steps, in the order both programs take them:
// the cache folder prepared and the role's log opened in it; answers the cache folder ("" when
// there is none, the log then beside the executable or on standard error);
std::string openCacheAndLog(const FrameParams& params);
// the first free port from basePort on, listened to; without one, "no free port" is logged and
// the program ends with 0, as when a running instance holds every port it may take;
Listener listenOrEnd(std::int64_t basePort);
// a start-up step that cannot go on: its text is logged and the program ends with 1.
[[noreturn]] void endStartup(const std::string& error);

}  // namespace vesk
