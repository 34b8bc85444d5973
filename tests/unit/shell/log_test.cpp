// The log line's fixed form, the log file's mode and its rotation.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "shell/log.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::fixtures;

TEST(LogLine, HasTheFixedForm) {
  EXPECT_EQ(logLineText("2026/01/02 03:04:05", "no free port"), "2026/01/02 03:04:05 no free port\n");
  EXPECT_EQ(logLineText("2026/01/02 03:04:05", "ends\n"), "2026/01/02 03:04:05 ends\n");
  EXPECT_EQ(formatMessage("cache=%s exe-mode=%v", {"/tmp", false}), "cache=/tmp exe-mode=false");
  EXPECT_EQ(formatMessage("native window hwnd=%x n=%d", {std::uint64_t(0x1a2b), -3}), "native window hwnd=1a2b n=-3");
  EXPECT_EQ(formatMessage("100%% %s", {}), "100% %!s(MISSING)");
  EXPECT_TRUE(std::regex_match(logStampNow(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")));
}

namespace {
// The log opened on a file in a scratch folder for one test; the process's standard error, which
// opening redirects, is given back afterwards.
struct ScratchLog : ::testing::Test {
  std::string dir, path;
  int savedStderr = -1;
  void SetUp() override {
    dir = scratchDir();
    ASSERT_FALSE(dir.empty());
    path = dir + "/client.log";
    savedStderr = ::dup(2);
  }
  void TearDown() override {
    closeLogFile();
    ::dup2(savedStderr, 2);
    ::close(savedStderr);
    std::filesystem::remove_all(dir);
  }
  std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  unsigned mode(const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  }
};
}  // namespace

TEST_F(ScratchLog, NewLogsAreForTheirOwnerAlone) {
  mode_t old = ::umask(022);
  Status opened = openLogFile(path);
  ::umask(old);
  ASSERT_TRUE(opened) << opened.error();
  logLine("hello");
  EXPECT_EQ(mode(path), 0600u);
}

TEST_F(ScratchLog, RotatesOnceAtTheSizeIntoDotOneReplacingTheOlderOne) {
  const std::string line = std::string(40, 'x');  // 62 bytes a line with the number, stamp, space and line feed
  {
    std::ofstream(path) << std::string(100, 'o') << "\n";  // an earlier run's lines count
    std::ofstream(path + ".1") << "the oldest\n";
  }
  ::chmod(path.c_str(), 0640);  // an existing log keeps its mode
  ASSERT_TRUE(openLogFile(path, 300));
  for (int i = 0; i < 7; ++i) logLine(line + std::to_string(i));
  // 101 + 3 lines of 62 fit under 300; the fourth goes into a fresh file.
  std::string rotated = read(path + ".1"), fresh = read(path);
  EXPECT_EQ(rotated.rfind(std::string(100, 'o') + "\n", 0), 0u) << rotated;
  EXPECT_EQ(rotated.find("the oldest"), std::string::npos);
  EXPECT_NE(rotated.find(line + "2\n"), std::string::npos);
  EXPECT_EQ(rotated.find(line + "3"), std::string::npos);
  EXPECT_EQ(fresh.find(line + "3"), 20u) << fresh;  // at the start, after the stamp
  EXPECT_NE(fresh.find(line + "6\n"), std::string::npos);
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(mode(path + ".1"), 0640u);
  // What libraries write to standard error follows into the fresh file.
  ::write(2, "from stderr\n", 12);
  EXPECT_NE(read(path).find("from stderr\n"), std::string::npos);

  // Past the size again: the fresh file replaces the previous .1 (one old file, never more).
  for (int i = 7; i < 11; ++i) logLine(line + std::to_string(i));
  EXPECT_EQ(read(path + ".1").find(std::string(100, 'o')), std::string::npos);
  EXPECT_NE(read(path + ".1").find(line + "3"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
}
