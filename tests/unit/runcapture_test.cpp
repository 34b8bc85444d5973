// Running a tool and capturing its output (Linux): where the tool is looked up, and the bound on
// what it may print.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/os.h"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

// A scratch folder holding a program named "tool" in some subfolders.
struct ToolFolders : ::testing::Test {
  fs::path root;
  fs::path oldCwd;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vesk-lookpath-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    oldCwd = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(oldCwd);
    fs::remove_all(root);
  }
  std::string tool(const std::string& dir, fs::perms mode = fs::perms::owner_all) {
    fs::create_directories(root / dir);
    fs::path p = root / dir / "tool";
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, mode);
    return p.string();
  }
  std::string dir(const std::string& name) { return (root / name).string(); }
};

}  // namespace

TEST_F(ToolFolders, LookPathTakesOnlyAbsoluteEntries) {
  tool("cwd");
  tool("rel");
  tool("a");
  tool("b");
  tool("noexec", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(root / "dirs" / "tool");  // a folder by that name is no program
  // The current folder and a relative entry both hold a tool: neither may be taken.
  fs::current_path(root / "cwd");
  const std::string rel = "../rel";
  struct Case {
    std::string pathList;
    std::string want;
  } cases[] = {
      {"", ""},
      {":", ""},
      {".", ""},
      {rel, ""},
      {":" + rel + ":.", ""},
      {":" + dir("b"), dir("b") + "/tool"},
      {rel + ":" + dir("a") + ":" + dir("b"), dir("a") + "/tool"},
      {dir("b") + ":" + dir("a"), dir("b") + "/tool"},
      {dir("noexec") + ":" + dir("dirs") + ":" + dir("b"), dir("b") + "/tool"},
      {dir("a") + "/:", dir("a") + "/tool"},
      {dir("none") + ":" + dir("noexec"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(os::lookPath("tool", c.pathList), c.want) << "PATH=" << c.pathList;
  // A name with a slash is a path of its own; no name is no program.
  EXPECT_EQ(os::lookPath("./tool", dir("a")), "./tool");
  EXPECT_EQ(os::lookPath("", dir("a")), "");
}

TEST(RunCapture, KeepsOutputUpToTheCapAndKillsARunPastIt) {
  const auto bound = std::chrono::seconds(10);
  const std::string cap = std::to_string(os::kMaxCapturedOutput);
  const std::string past = std::to_string(os::kMaxCapturedOutput + 1);
  os::RunResult exact = os::runCapture("/bin/sh", {"-c", "head -c " + cap + " /dev/zero"}, bound);
  EXPECT_TRUE(exact.started);
  EXPECT_FALSE(exact.tooLarge);
  EXPECT_EQ(exact.exitCode, 0);
  EXPECT_EQ(exact.out.size(), os::kMaxCapturedOutput);

  os::RunResult over = os::runCapture("/bin/sh", {"-c", "head -c " + past + " /dev/zero"}, bound);
  EXPECT_TRUE(over.tooLarge);
  EXPECT_LE(over.out.size(), os::kMaxCapturedOutput);

  // An endless writer is stopped at the cap, well before the bound, with what it started.
  std::string pidFile = (fs::temp_directory_path() / ("vesk-yes-" + std::to_string(::getpid()))).string();
  os::RunResult flood = os::runCapture("/bin/sh", {"-c", "yes & echo $! > \"$0\"; wait", pidFile}, bound);
  EXPECT_TRUE(flood.started);
  EXPECT_TRUE(flood.tooLarge);
  EXPECT_FALSE(flood.timedOut);
  EXPECT_EQ(flood.exitCode, -1);
  EXPECT_LE(flood.out.size(), os::kMaxCapturedOutput);
  EXPECT_GT(flood.out.size(), os::kMaxCapturedOutput - 8192);
  pid_t yes = 0;
  std::ifstream(pidFile) >> yes;
  fs::remove(pidFile);
  ASSERT_GT(yes, 0);
  // Gone, or a zombie waiting for whoever adopted it.
  auto alive = [yes] {
    std::ifstream stat("/proc/" + std::to_string(yes) + "/stat");
    std::string pid, comm, state;
    return stat >> pid >> comm >> state && state != "Z";
  };
  for (int i = 0; i < 200 && alive(); ++i) ::usleep(10000);
  EXPECT_FALSE(alive());
}
