// The client's own window as every desktop makes it: its options, where it is placed and where
// the web engine keeps its data.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cmd/client/desktop/desktop.h"

namespace vesk::client {

// The client window's options, with the web engine's data in `dataFolder`.
WindowOptions clientWindowOptions(const std::string& dataFolder);

// Where a window of `size` starts so that it is centred on a screen of `screen`, the half
// rounded down.
int centredOrigin(int screen, int size);

// Whether the web engine's profile may live beside the program. A Windows program has a folder of
// its own; a Linux one sits in /usr/bin, or is started by a bare name, and "beside" would then be
// whatever folder the user's terminal is in.
#ifdef _WIN32
inline constexpr bool kDataBesideProgram = true;
#else
inline constexpr bool kDataBesideProgram = false;
#endif

// Where the web engine may keep its profile, in the order they are tried: "webview2-data" beside
// the program as it was started (the working folder when started by a bare name; only with
// `besideProgram`), "WebView2" in the cache folder, "WebView2" in the per-user folder in the
// temporary folder. A candidate that is not an absolute path, or not tried, is left empty.
struct DataFolderCandidates {
  std::string beside, cache, temp;
};
DataFolderCandidates webviewDataCandidates(const std::string& cacheFolder, bool besideProgram = kDataBesideProgram);

// The first candidate that `usable` accepts (it makes a missing folder and checks that it is a real
// folder, not a link, that no other user can write); "" when none is.
std::string chooseDataFolder(const DataFolderCandidates& c, const std::function<bool(const std::string&)>& usable);

// The data folder for this run, "" when no folder is safe to use (the window is then not made).
std::string webviewDataPath(const std::string& cacheFolder);

}  // namespace vesk::client
