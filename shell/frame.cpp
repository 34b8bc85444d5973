#include "shell/frame.h"

#include <cstdio>

#include "shell/log.h"
#include "shell/os/paths.h"
#include "shell/os/program.h"

namespace vesk {

Flags readCommandLine(const std::vector<std::string>& argv, const FrameParams& params) {
  FlagSpec spec{argv.empty() ? params.role : argv[0], params.basePort, params.noBrowserUsage, params.trayUsage,
               params.serverUsage};
  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  FlagParse p = parseFlags(args, spec);
  if (p.outcome != FlagParse::Outcome::Ok) {
    std::fputs(p.message.c_str(), stderr);
    std::fflush(stderr);
    std::exit(p.outcome == FlagParse::Outcome::Help ? 0 : 2);
  }
  return p.flags;
}

std::string cacheRoot() {
  std::string dir = os::userCacheDir();
  return dir.empty() ? os::tempDir() : dir;
}

std::string prepareCacheFolder() {
  std::string user = os::userCacheDir();
  if (!user.empty()) {
    std::string folder = os::joinPath(user, "VESK-Shell");
    // Taken even when it could not be made: the log then fails to open there and falls back.
    (void)os::makeDirs(folder);
    return folder;
  }
  // Others can create names in the temporary folder first: use the folder only when it is ours.
  std::string folder = os::tempCacheFolder();
  return os::makePrivateDir(folder) ? folder : std::string();
}

Status openRoleLog(const std::string& cacheFolder, const FrameParams& params) {
  std::string name = params.role + ".log";
  Status opened = failure(std::string("no folder for the log"));
  if (!cacheFolder.empty() && (opened = openLogFile(os::joinPath(cacheFolder, name)))) return opened;
  if (!params.logBesideExecutable) return opened;
  std::string exe = os::executablePath();
  if (exe.empty()) return opened;
  return openLogFile(os::joinPath(os::dirName(exe), name));
}

std::string openCacheAndLog(const FrameParams& params) {
  std::string cache = prepareCacheFolder();
  (void)openRoleLog(cache, params);  // without a file the lines go to standard error
  return cache;
}

Listener listenOrEnd(std::int64_t basePort) {
  auto listener = portSearch(basePort);
  if (listener) return *listener;
  logLine(listener.error());
  closeLogFile();
  os::exitNow(0);
}

void endStartup(const std::string& error) {
  logLine(error);
  closeLogFile();
  os::exitNow(1);
}

}  // namespace vesk
