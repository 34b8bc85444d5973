// Opening the UI address in a browser: an app window where Edge is installed, else the system's
// handler for web addresses.
#pragma once

#include <string>
#include <vector>

namespace vesk {

// Opens the address as a browser app window where one is installed, else through the
// system's handler for web addresses. Starts at most one process, never waits, logs nothing.
void openBrowser(const std::string& address);

struct LaunchCandidate {
  std::string program;
  std::vector<std::string> args;
  bool fixedPath;  // only tried when something exists at that path
};
enum class BrowserOS { Linux, Windows };
// The candidates in the order they are tried on the given OS.
std::vector<LaunchCandidate> browserCandidates(BrowserOS os, const std::string& address);
// The candidates in the order they are tried on this OS.
std::vector<LaunchCandidate> browserCandidates(const std::string& address);

}  // namespace vesk
