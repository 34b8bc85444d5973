// Paths and folders: where the user's cache and the temporary files go, where the program is, and
// the folders the programs make for themselves (paths_linux.cpp, paths_windows.cpp).
#pragma once

#include <string>
#include <vector>

#include "shell/result.h"

namespace vesk::os {

// The user's cache folder ($XDG_CACHE_HOME or ~/.cache; %LocalAppData%), "" when there is none.
std::string userCacheDir();
// The user's configuration folder ($XDG_CONFIG_HOME or ~/.config; %AppData%), "" when there is none.
std::string userConfigDir();
// The folders an administrator's settings for every user live in, most important first
// ($XDG_CONFIG_DIRS, else /etc/xdg; %ProgramData% on Windows).
std::vector<std::string> systemConfigDirs();
// The system's temporary folder.
std::string tempDir();
// The cache folder to use inside the temporary folder when the user has no cache folder.
std::string tempCacheFolder();
// Joins two path parts with the OS separator.
std::string joinPath(const std::string& a, const std::string& b);
// The folder part of a path ("" when it has none).
std::string dirName(const std::string& path);
// True for a path that names the same place whatever the working folder (and, on Windows, drive).
bool isAbsolutePath(const std::string& path);
// The path made absolute against the working folder (unchanged when it already is), "" when
// that folder cannot be read.
std::string absolutePath(const std::string& path);

// The running executable's full path, "" when unknown.
std::string executablePath();
// The path the program was started under (its first command-line argument), "" when unknown.
std::string startPath();
// The process's current working folder; "" when it cannot be read.
std::string workingDir();

bool exists(const std::string& path);
bool isDirectory(const std::string& path);

// Creates the folder with every missing parent, each for this user alone (0700 on Linux); fails
// unless it is a folder afterwards. Folders already there are left as they are.
Status makeDirs(const std::string& path);
// Creates the folder for this user alone (0700) or checks the one there: succeeds only for a real
// folder, not a link, owned by us and writable by nobody else (on Windows: not a reparse point,
// and no allowing entry of its DACL lets anyone but us, SYSTEM, Administrators or
// TrustedInstaller write into it).
Status makePrivateDir(const std::string& path);

}  // namespace vesk::os
