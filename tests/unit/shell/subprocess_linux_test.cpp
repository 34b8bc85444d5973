// Children the caller reaps itself, started with descriptors passed on (shell/os/subprocess_linux.h),
// run for real through the shell.
#ifdef __linux__
#include "shell/os/subprocess_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

using namespace vesk;

namespace {

// Everything left in the pipe once every writer has closed it.
std::string drain(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace

// The child gets the passed descriptors at their numbers (one already at its own number and
// close-on-exec included), the null device as input, and none of ours between or above them.
TEST(StartChild, GetsThePassedDescriptorsAndNoOtherOfOurs) {
  int out[2], side[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(side, O_CLOEXEC), 0);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  // Left inheritable on purpose: only the child's own set of descriptors may keep them out.
  int gap = ::fcntl(null, F_DUPFD, 40);
  int same = ::fcntl(side[1], F_DUPFD_CLOEXEC, gap + 10);
  int above = ::fcntl(null, F_DUPFD, same + 10);
  ASSERT_TRUE(gap > 3 && same > gap && above > same);
  const std::string script =
      "echo three >&3; echo same >&\"$1\"; "
      "for fd in \"$2\" \"$3\"; do if [ -e /proc/$$/fd/$fd ]; then echo \"leaked $fd\" >&3; fi; done; "
      "readlink /proc/$$/fd/0 >&3; exit 5";
  // bash: dash takes no descriptor above 9 in a redirection.
  auto pid = os::startChild("/bin/bash", {"bash", "-c", script, "bash", std::to_string(same), std::to_string(gap),
                                          std::to_string(above)},
                            {{out[1], 3}, {same, same}});
  for (int fd : {out[1], side[1], same, gap, above, null}) ::close(fd);
  ASSERT_TRUE(pid) << pid.error();
  os::ChildEnd end = os::reapChild(*pid);
  EXPECT_EQ(end.exitCode, 5);
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(drain(out[0]), "three\n/dev/null\n");
  EXPECT_EQ(drain(side[0]), "same\n");
}

// Two descriptors passed at each other's numbers each reach the child whole.
TEST(StartChild, DescriptorsSwappedBetweenTwoNumbers) {
  int p[2], q[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(q, O_CLOEXEC), 0);
  int pw = ::fcntl(p[1], F_DUPFD_CLOEXEC, 30), qw = ::fcntl(q[1], F_DUPFD_CLOEXEC, 30);
  ::close(p[1]);
  ::close(q[1]);
  auto pid = os::startChild("/bin/bash",
                            {"bash", "-c", "echo at-q >&\"$1\"; echo at-p >&\"$2\"", "bash", std::to_string(qw),
                             std::to_string(pw)},
                            {{pw, qw}, {qw, pw}});
  ::close(pw);
  ::close(qw);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(os::reapChild(*pid).exitCode, 0);
  EXPECT_EQ(drain(p[0]), "at-q\n");
  EXPECT_EQ(drain(q[0]), "at-p\n");
}

// Its end as the log tells it; until reaped an ended child keeps its pid, so a kill can only
// reach it.
TEST(StartChild, EndsAreToldAndAnEndedChildStaysUntilReaped) {
  struct Case {
    const char* script;
    int exitCode, signal;
    const char* text;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -9 $$", -1, SIGKILL, "killed by signal 9"},
  };
  for (const auto& c : cases) {
    auto pid = os::startChild("/bin/sh", {"sh", "-c", c.script});
    ASSERT_TRUE(pid) << pid.error();
    os::waitChildEnded(*pid);
    EXPECT_EQ(::kill(*pid, 0), 0) << c.script << ": ended, and still ours until reaped";
    os::ChildEnd end = os::reapChild(*pid);
    EXPECT_EQ(end.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(end.signal, c.signal) << c.script;
    EXPECT_EQ(end.text(), c.text) << c.script;
  }
}

TEST(StartChild, RefusesStandardNumbersTwiceGivenNumbersAndMissingPrograms) {
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  EXPECT_FALSE(os::startChild("/bin/true", {"true"}, {{null, 1}}));
  EXPECT_FALSE(os::startChild("/bin/true", {"true"}, {{null, 4}, {null, 4}}));
  auto missing = os::startChild("/nonexistent/program", {"program"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/nonexistent/program"), std::string::npos) << missing.error();
  ::close(null);
}
#endif
