#include "shell/browser.h"

#include "shell/os/paths.h"
#include "shell/os/program.h"
#include "shell/os/subprocess.h"

namespace vesk {

std::vector<LaunchCandidate> browserCandidates(BrowserOS os, const std::string& address) {
  std::vector<std::string> app = {"--app=" + address, "--window-size=1200,820"};
  if (os == BrowserOS::Windows)
    return {
        {"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe", app, true},
        {"C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe", app, true},
        {"rundll32", {"url.dll,FileProtocolHandler", address}, false},
    };
  return {
      {"/opt/microsoft/msedge/msedge", app, true},
      {"xdg-open", {address}, false},
  };
}

std::vector<LaunchCandidate> browserCandidates(const std::string& address) {
  return browserCandidates(os::isWindows() ? BrowserOS::Windows : BrowserOS::Linux, address);
}

void openBrowser(const std::string& address) {
  for (const auto& c : browserCandidates(address)) {
    if (c.fixedPath) {
      if (!os::exists(c.program)) continue;
      if (os::startDetached(c.program, c.args, false)) return;
      continue;
    }
    (void)os::startDetached(c.program, c.args, true);  // the last way there is: nothing to fall back on
    return;
  }
}

}  // namespace vesk
