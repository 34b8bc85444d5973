// Which installed WebView2 runtime the Windows window loads, over a made-up machine.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "cmd/client/desktop/webview2_choice.h"

using namespace vesk::client;

TEST(WebView2Choice, VersionNames) {
  struct Case {
    const char* text;
    std::optional<RuntimeVersion> version;
  };
  const Case cases[] = {
      {"120.0.2210.91", RuntimeVersion{120, 0, 2210, 91}},
      {"86.0.616.0", RuntimeVersion{86, 0, 616, 0}},
      {"120.0.2210", std::nullopt},
      {"120.0.2210.91.1", std::nullopt},
      {"120..2210.91", std::nullopt},
      {"120.0.2210.91 ", std::nullopt},
      {"+120.0.2210.91", std::nullopt},
      {"120.0.2210.x", std::nullopt},
      {"1234567890.0.0.0", std::nullopt},
      {"SetupMetrics", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRuntimeVersion(c.text), c.version) << c.text;
  EXPECT_LT(RuntimeVersion({86, 0, 615, 99}), kOldestRuntime);
}

namespace {

const std::string kMachineRoot = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
const std::string kOtherRoot = "C:\\Program Files\\Microsoft\\EdgeWebView\\Application";
const std::string kUserRoot = "C:\\users\\ann\\AppData\\Local\\Microsoft\\EdgeWebView\\Application";

// Version folders by root, and which of them hold the library.
struct Machine {
  std::map<std::string, std::vector<std::string>> folders;
  std::set<std::string> complete;  // "root\\version"

  RuntimeProbe probe() const {
    RuntimeProbe p;
    p.subfolders = [this](const std::string& root) {
      auto it = folders.find(root);
      return it == folders.end() ? std::vector<std::string>{} : it->second;
    };
    p.isFile = [this](const std::string& path) {
      for (const auto& f : complete)
        if (path == runtimeLibraryIn(f)) return true;
      return false;
    };
    return p;
  }
};

}  // namespace

TEST(WebView2Choice, RegisteredFirstThenNewestUsableFolder) {
  Machine m;
  m.folders[kMachineRoot] = {".", "..", "SetupMetrics", "99.0.1150.30", "120.0.2210.91", "121.0.2277.83", "85.0.564.68"};
  m.folders[kOtherRoot] = {"119.0.2151.58"};
  m.folders[kUserRoot] = {"118.0.2088.46", "84.0.522.52"};
  m.complete = {kMachineRoot + "\\99.0.1150.30", kMachineRoot + "\\120.0.2210.91", kMachineRoot + "\\85.0.564.68",
                kOtherRoot + "\\119.0.2151.58", kUserRoot + "\\118.0.2088.46", kUserRoot + "\\84.0.522.52"};
  const std::vector<std::string> roots = {kMachineRoot, kOtherRoot};
  struct Case {
    const char* name;
    std::vector<std::string> registered;  // machine-wide, then per-user
    std::vector<std::string> roots;
    std::string chosen;  // version folder, "" for none
  };
  const Case cases[] = {
      {"no registration: the newest complete folder, by number", {"", ""}, roots, kMachineRoot + "\\120.0.2210.91"},
      {"the registered version over a newer folder", {kMachineRoot + "\\99.0.1150.30", ""}, roots,
       kMachineRoot + "\\99.0.1150.30"},
      {"machine-wide before per-user", {kMachineRoot + "\\99.0.1150.30", kUserRoot + "\\118.0.2088.46"}, roots,
       kMachineRoot + "\\99.0.1150.30"},
      {"a per-user install, outside the fixed folders", {"", kUserRoot + "\\118.0.2088.46"}, roots,
       kUserRoot + "\\118.0.2088.46"},
      {"a registered folder still being filled is passed over", {kMachineRoot + "\\121.0.2277.83", ""}, roots,
       kMachineRoot + "\\120.0.2210.91"},
      {"a registered runtime too old is refused", {"", kUserRoot + "\\84.0.522.52"}, roots,
       kMachineRoot + "\\120.0.2210.91"},
      {"a trailing separator in the registration", {kUserRoot + "\\118.0.2088.46\\", ""}, roots,
       kUserRoot + "\\118.0.2088.46"},
      {"a registration that names no version", {kUserRoot, ""}, roots, kMachineRoot + "\\120.0.2210.91"},
      {"the second folder when the first holds nothing usable", {"", ""}, {kUserRoot + "\\none", kOtherRoot},
       kOtherRoot + "\\119.0.2151.58"},
  };
  for (const auto& c : cases) {
    std::string want = c.chosen.empty() ? std::string() : runtimeLibraryIn(c.chosen);
    EXPECT_EQ(chooseRuntime({c.registered, c.roots}, m.probe()), want) << c.name;
  }

  Machine old;
  old.folders[kMachineRoot] = {"85.0.564.68"};
  old.complete = {kMachineRoot + "\\85.0.564.68"};
  EXPECT_EQ(chooseRuntime({{kMachineRoot + "\\85.0.564.68"}, {kMachineRoot}}, old.probe()), "");
  EXPECT_EQ(runtimeLibraryIn("D:\\rt\\120.0.2210.91\\"), "D:\\rt\\120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
}
