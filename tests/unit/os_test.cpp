// The OS layer's safety checks (the private temporary cache folder, the owner of a listening
// port) and the browser launch candidates.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>

#include "shell/browser.h"
#include "shell/serving.h"
#include "shell/os.h"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

std::string scratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "vesk-os-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

}  // namespace

TEST(BrowserCandidates, InTheirOrder) {
  const std::string ui = "http://127.0.0.1:8766/";
  const std::vector<std::string> app = {"--app=" + ui, "--window-size=1200,820"};
  struct Case {
    BrowserOS os;
    std::vector<LaunchCandidate> want;
  };
  const Case cases[] = {
      {BrowserOS::Windows,
       {{"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe", app, true},
        {"C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe", app, true},
        {"rundll32", {"url.dll,FileProtocolHandler", ui}, false}}},
      {BrowserOS::Linux, {{"/opt/microsoft/msedge/msedge", app, true}, {"xdg-open", {ui}, false}}},
  };
  for (const auto& c : cases) {
    auto got = browserCandidates(c.os, ui);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].program, c.want[i].program) << i;
      EXPECT_EQ(got[i].args, c.want[i].args) << got[i].program;
      EXPECT_EQ(got[i].fixedPath, c.want[i].fixedPath) << got[i].program;
    }
  }
  EXPECT_EQ(browserCandidates(ui).front().program, "/opt/microsoft/msedge/msedge");
}

TEST(ProcNetTcp, ReadsTheUidOfListenersThatTakeLoopbackConnections) {
  // Lines as this (little-endian) machine's kernel prints them; port 8766 is 223E.
  const std::string tail = " 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0000000000000000 100 0 0 10 0";
  struct Case {
    std::string line;
    int port;
    std::optional<unsigned> uid;
  };
  const Case cases[] = {
      {"   0: 0100007F:223E 00000000:0000 0A" + tail, 8766, 1000u},  // 127.0.0.1, listening
      {"   1: 00000000:223E 00000000:0000 0A" + tail, 8766, 1000u},  // 0.0.0.0 takes 127.0.0.1 too
      {"   2: 0100007F:223E 00000000:0000 0A" + tail, 8767, std::nullopt},  // another port
      {"   3: 0100007F:223E 0100007F:9C40 01" + tail, 8766, std::nullopt},  // an established connection
      {"   4: 0200007F:223E 00000000:0000 0A" + tail, 8766, std::nullopt},  // 127.0.0.2
      {"   5: 0101A8C0:223E 00000000:0000 0A" + tail, 8766, std::nullopt},  // 192.168.1.1
      {"   6: 00000000000000000000000000000000:223E 00000000000000000000000000000000:0000 0A" + tail, 8766, 1000u},
      {"   7: 0000000000000000FFFF00000100007F:223E 00000000000000000000000000000000:0000 0A" + tail, 8766, 1000u},
      {"   8: 00000000000000000000000001000000:223E 00000000000000000000000000000000:0000 0A" + tail, 8766,
       std::nullopt},  // ::1 takes no IPv4 connection
      {"   9: 0100007F:223E 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1", 8766, 0u},
      {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode", 8766,
       std::nullopt},
      {"   a: 0100007F:223E 00000000:0000 0A", 8766, std::nullopt},  // cut short
      {"   b: 0100007G:223E 00000000:0000 0A" + tail, 8766, std::nullopt},
      {"   c: 0100007F:223E 00000000:0000 0A 00000000:00000000 00:00000000 00000000 -1 0 1", 8766, std::nullopt},
      {"", 8766, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(os::loopbackListenerUid(c.line, c.port), c.uid) << c.line;
}

TEST(ProcNetTcp, OurOwnListenerIsOursAndAFreePortIsNot) {
  auto listener = portSearch(30000 + static_cast<int>(std::random_device{}() % 20000));
  ASSERT_TRUE(listener);
  EXPECT_TRUE(os::loopbackListenerIsOurs(listener->port));
  int port = listener->port;
  ::close(static_cast<int>(listener->fd));
  EXPECT_FALSE(os::loopbackListenerIsOurs(port));
}

TEST(PrivateDir, OnlyARealFolderOfOursThatNobodyElseCanWrite) {
  std::string root = scratchDir();
  ASSERT_FALSE(root.empty());
  struct Case {
    std::string name;
    std::function<bool(const std::string&)> plant;  // what is at the path before; false: cannot be made here
    bool ok;
  };
  const Case cases[] = {
      {"fresh", [](const std::string&) { return true; }, true},
      {"missing parent", [](const std::string&) { return true; }, true},
      {"ours, 0755", [](const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0; }, true},
      {"ours, group-writable",
       [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), 0770) == 0; }, false},
      {"ours, world-writable",
       [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), 01777) == 0; }, false},
      {"another user's",  // needs root to give it away
       [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0 && ::chown(p.c_str(), 65534, 65534) == 0; },
       false},
      {"a link to our own folder",
       [root](const std::string& p) {
         return ::mkdir((root + "/target").c_str(), 0700) == 0 && ::symlink((root + "/target").c_str(), p.c_str()) == 0;
       },
       false},
      {"a file", [](const std::string& p) { return ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600)) == 0; }, false},
  };
  for (const auto& c : cases) {
    std::string path = root + "/" + std::to_string(&c - cases) + (c.name == "missing parent" ? "/deeper/VESK" : "");
    if (!c.plant(path)) {
      std::printf("skipped: %s\n", c.name.c_str());
      continue;
    }
    EXPECT_EQ(os::makePrivateDir(path), c.ok) << c.name;
    struct stat st{};
    if (c.ok && c.name != "ours, 0755") {
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.name;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    }
  }
  std::string t = os::tempCacheFolder();
  EXPECT_EQ(t, os::joinPath(os::tempDir(), "VESK-Shell-" + std::to_string(::geteuid())));
  fs::remove_all(root);
}
