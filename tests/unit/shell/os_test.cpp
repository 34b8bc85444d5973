// The OS layer: the owner of a listening port, the private cache folder, the run-time library
// loader, looking up and running a tool, and the Windows command-line quoting.
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "shell/os/library.h"
#include "shell/os/paths.h"
#include "shell/os/subprocess.h"
#include "shell/os/tcp_owner.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
namespace fs = std::filesystem;
using namespace vesk::fixtures;

namespace {
// A scratch folder holding a program named "tool" in some subfolders.
struct ToolFolders : ::testing::Test {
  fs::path root;
  // The current folder belongs to the whole process, so a test that changes it must hand it back;
  // SetUp keeps it here for TearDown to restore.
  fs::path oldCwd;

  void SetUp() override {
    // mkdtemp overwrites the six trailing X's in place, which is why the template is a writable
    // string and root is set only after the call, when tmpl holds the real name.
    std::string tmpl = (fs::temp_directory_path() / "vesk-lookpath-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    oldCwd = fs::current_path();
  }
  void TearDown() override {
    // Step out of the scratch folder before it is deleted, or the process would be left standing
    // in a folder that is gone and later relative paths would fail.
    fs::current_path(oldCwd);
    fs::remove_all(root);
  }
  // Plants a "tool" in the given subfolder and returns its full path. The mode replaces whatever
  // the umask gave the new file, so owner_read with owner_write yields a file that surely lacks
  // the execute bit.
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

// The address test both systems' listener tables share (Linux's text tables, Windows' rows).
TEST(ProcNetTcp, ListenerAddressesThatTakeLoopbackConnections) {
  struct Case {
    std::vector<unsigned char> address;
    bool takes;
  };
  const std::vector<unsigned char> mapped(std::begin(os::kMappedPrefix), std::end(os::kMappedPrefix));
  auto v6 = [&](std::vector<unsigned char> tail, bool isMapped) {
    std::vector<unsigned char> a = isMapped ? mapped : std::vector<unsigned char>(12, 0);
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  // The length tells the family: 4 bytes are IPv4, 16 are IPv6. The 3-byte row must be refused
  // although it starts like a loopback address.
  const Case cases[] = {
      {{127, 0, 0, 1}, true},
      {{0, 0, 0, 0}, true},
      {{127, 0, 0, 2}, false},
      {{192, 168, 1, 1}, false},
      {v6({0, 0, 0, 0}, false), true},          // ::
      {v6({127, 0, 0, 1}, true), true},         // ::ffff:127.0.0.1
      {v6({0, 0, 0, 0}, true), true},           // ::ffff:0.0.0.0
      {v6({10, 0, 0, 1}, true), false},         // ::ffff:10.0.0.1
      {v6({0, 0, 0, 1}, false), false},         // ::1 does not take IPv4 connections
      {{127, 0, 0}, false},                     // neither length
  };
  for (const auto& c : cases)
    EXPECT_EQ(os::listenerTakesLoopback(c.address.data(), c.address.size()), c.takes) << c.address.size();
}

TEST(ProcNetTcp, OurOwnListenerIsOursAndAFreePortIsNot) {
  // The starting port is drawn from 30000 to 49999, which makes it unlikely that two runs at once
  // want the same one. The checks below use the port the listener reports, not this number.
  auto listener = portSearch(30000 + static_cast<int>(std::random_device{}() % 20000));
  ASSERT_TRUE(listener);
  EXPECT_TRUE(os::loopbackListenerIsOurs(listener->port));
  int port = listener->port;
  ::close(static_cast<int>(listener->fd));
  // Same port number, but its socket is now closed, so the answer has to come from the current
  // listeners and not from the earlier call.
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
  // The writable rows call chmod after mkdir because mkdir's mode is filtered by the umask: 0770
  // under a umask of 022 would come out as 0750, and the row would no longer test group write.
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
    // The row's index names its path, so no row sees what another one planted. Row 1 becomes
    // root/1/deeper/VESK, where neither "1" nor "deeper" exists yet.
    std::string path = root + "/" + std::to_string(&c - cases) + (c.name == "missing parent" ? "/deeper/VESK" : "");
    // A false return means the setup itself was not permitted, as when chown is tried without
    // root. Such a row is reported and passed over, since it says nothing about makePrivateDir.
    if (!c.plant(path)) {
      std::printf("skipped: %s\n", c.name.c_str());
      continue;
    }
    EXPECT_EQ(os::makePrivateDir(path).ok(), c.ok) << c.name;
    struct stat st{};
    // Only folders that makePrivateDir had to create are held to 0700. The 0755 row was there
    // before and is merely accepted, so its mode is not checked.
    if (c.ok && c.name != "ours, 0755") {
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.name;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    }
  }
  // The effective uid is part of the name, so users who share one temporary folder get different
  // cache folders.
  std::string t = os::tempCacheFolder();
  EXPECT_EQ(t, os::joinPath(os::tempDir(), "VESK-Shell-" + std::to_string(::geteuid())));
  fs::remove_all(root);
}

TEST(MakeDirs, MakesEveryMissingFolderForUsAloneAndLeavesOthersAsTheyAre) {
  std::string root = scratchDir();
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(::mkdir((root + "/there").c_str(), 0755), 0);
  // With a umask of 022 a folder made with the usual 0777 would end up 0755, so the 0700 expected
  // below can only come from makeDirs itself. The result is kept in a variable so that the umask
  // is restored before an assertion can leave the test.
  mode_t old = ::umask(022);
  bool made = os::makeDirs(root + "/there/a/b").ok();
  ::umask(old);
  ASSERT_TRUE(made);
  // A path that cannot be examined gives 0, which equals none of the expected modes, so a missing
  // folder fails the comparison too.
  auto mode = [&](const std::string& p) {
    struct stat st{};
    return ::lstat((root + p).c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  EXPECT_EQ(mode("/there"), 0755u);
  EXPECT_EQ(mode("/there/a"), 0700u);
  EXPECT_EQ(mode("/there/a/b"), 0700u);
  fs::remove_all(root);
}

namespace {
// A loopback connection made by this process: the listening and the connecting socket.
struct LoopbackPair {
  // -1 means no descriptor, and the destructor skips it. A test that closes a socket itself must
  // set the field back to -1.
  int listener = -1, client = -1, server = -1;
  os::TcpEnd serverEnd, clientEnd;  // the accepted socket's own end, and its peer

  // The address is bound with port 0, which lets the kernel pick a free port; getsockname then
  // writes the chosen one back into the same structure, where connect and serverEnd find it.
  LoopbackPair() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    // One thread can play both sides because the kernel completes the connection in the listen
    // queue: connect returns before accept has been called.
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // accept fills this with the connecting socket's address, the only place here where the
    // client's kernel-chosen port is learned.
    sockaddr_in peer{};
    len = sizeof peer;
    server = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    serverEnd = {"127.0.0.1", ntohs(a.sin_port)};
    clientEnd = {"127.0.0.1", ntohs(peer.sin_port)};
  }
  ~LoopbackPair() {
    for (int fd : {listener, client, server})
      if (fd >= 0) ::close(fd);
  }
};

// Joins both tables because an IPv4 connection is listed in tcp6 when its socket is an IPv6 one.
// Each table brings its own header line, so a reader of the result must pass over headers in the
// middle as well. A table that cannot be opened adds nothing.
std::string procTables() {
  std::string tables;
  for (const char* t : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(t);
    tables.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return tables;
}
}  // namespace

TEST(LoopbackPeer, AConnectionThisProcessMadeIsOurs) {
  LoopbackPair pair;
  ASSERT_GE(pair.server, 0);
  EXPECT_TRUE(os::loopbackPeerIsOurs(pair.serverEnd, pair.clientEnd));
  // The tables that the fallback reads name the same owner for the connecting socket.
  EXPECT_EQ(os::connectionUidIn(procTables(), pair.clientEnd, pair.serverEnd), ::geteuid());
  // Ends that make no connection, or are not IPv4 text, are not ours.
  EXPECT_FALSE(os::loopbackPeerIsOurs(pair.serverEnd, {"127.0.0.1", pair.serverEnd.port}));
  // Each of these changes one thing about a connection that does exist, so a match on the ports
  // alone would wrongly accept the first of them.
  EXPECT_FALSE(os::loopbackPeerIsOurs(pair.serverEnd, {"127.0.0.2", pair.clientEnd.port}));
  EXPECT_FALSE(os::loopbackPeerIsOurs(pair.serverEnd, {"localhost", pair.clientEnd.port}));
  EXPECT_FALSE(os::loopbackPeerIsOurs({"::1", pair.serverEnd.port}, pair.clientEnd));
  // The client is closed first, so it is the client's end that can linger in TIME_WAIT, the state
  // the last check is about.
  int port = pair.clientEnd.port;
  ::close(pair.client);
  ::close(pair.server);
  // Keeps the destructor from closing these numbers a second time, when they might already belong
  // to another open file.
  pair.client = pair.server = -1;
  // Gone (or in TIME_WAIT, whose uid the kernel no longer knows): not ours.
  EXPECT_FALSE(os::loopbackPeerIsOurs(pair.serverEnd, {"127.0.0.1", port}));
}

TEST(LoopbackPeer, ReadsTheOwnerOfOneConnectionFromTheTables) {
  // The connecting socket 127.0.0.1:40000 (9C40) to 127.0.0.1:8766 (223E), as the kernel prints it.
  const std::string tail = " 00000000:00000000 00:00000000 00000000  1234        0 4242 1 0000000000000000 20 4 30 10 -1";
  // The kernel lists each socket with its own address first. The peer's socket therefore has 9C40
  // on the left and 223E on the right.
  const os::TcpEnd peer{"127.0.0.1", 40000}, us{"127.0.0.1", 8766};
  struct Case {
    std::string what, line;
    std::optional<unsigned> uid;
  };
  // The swapped row is this side's own socket on the same connection: its uid would name us, not
  // the peer, so it must give nothing. Among the states, 01 (established) and 08 (close wait)
  // still carry an owner, while 06 (TIME_WAIT) and 0A (listening) are refused.
  const Case cases[] = {
      {"established, another user", "   0: 0100007F:9C40 0100007F:223E 01" + tail, 1234u},
      {"closing", "   0: 0100007F:9C40 0100007F:223E 08" + tail, 1234u},
      {"IPv4-mapped in tcp6",
       "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:223E 01" + tail, 1234u},
      {"our side of it (ends swapped)", "   0: 0100007F:223E 0100007F:9C40 01" + tail, std::nullopt},
      {"another peer port", "   0: 0100007F:9C41 0100007F:223E 01" + tail, std::nullopt},
      {"another peer address", "   0: 0200007F:9C40 0100007F:223E 01" + tail, std::nullopt},
      {"TIME_WAIT", "   0: 0100007F:9C40 0100007F:223E 06" + tail, std::nullopt},
      {"a listener", "   0: 0100007F:9C40 00000000:0000 0A" + tail, std::nullopt},
      {"IPv6 ::1", "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:223E 01" + tail,
       std::nullopt},
      {"cut short", "   0: 0100007F:9C40 0100007F:223E 01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(os::connectionUid(c.line, peer, us), c.uid) << c.what;
  // Another user's line among others: found, and it is not ours.
  std::string tables = "  sl  local_address rem_address   st\n" + cases[4].line + "\n" + cases[0].line + "\n";
  // The header and the line with port 9C41 yield no uid, so the search has to go on to the third
  // line.
  EXPECT_EQ(os::connectionUidIn(tables, peer, us), 1234u);
}

TEST(LoopbackPeer, ReadsDottedIPv4Only) {
  EXPECT_EQ(os::ipv4Bytes("127.0.0.1"), (std::array<unsigned char, 4>{127, 0, 0, 1}));
  EXPECT_EQ(os::ipv4Bytes("255.1.20.0"), (std::array<unsigned char, 4>{255, 1, 20, 0}));
  for (const char* bad : {"", "127.0.0", "127.0.0.1.", "127.0.0.256", "127.0.0.01", "1270.0.0.1", "::1", "a.b.c.d",
                          "127.0.0.1 "})
    EXPECT_FALSE(os::ipv4Bytes(bad)) << bad;
}

TEST_F(ToolFolders, LookPathTakesOnlyAbsoluteEntries) {
  tool("cwd");
  tool("rel");
  tool("a");
  tool("b");
  tool("noexec", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(root / "dirs" / "tool");  // a folder by that name is no program
  // The current folder and a relative entry both hold a tool: neither may be taken.
  fs::current_path(root / "cwd");
  // Seen from root/cwd this leads to root/rel, which really holds a tool. An empty result thus
  // shows that the entry was refused, not that nothing was there.
  const std::string rel = "../rel";
  // By Unix custom an empty entry in a search path means the current folder, so "" and ":" would
  // find the planted tool if they were followed. Refused or unusable entries do not end the
  // search: noexec, dirs, b passes over a file without the execute bit and a folder, then takes
  // b's tool.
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
  // The cap is inclusive: exactly kMaxCapturedOutput bytes are a normal run with exit code 0, and
  // one byte more turns the run into an error.
  auto exact = os::runCapture("/bin/sh", {"-c", "head -c " + cap + " /dev/zero"}, bound);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->exitCode, 0);
  EXPECT_EQ(exact->out.size(), os::kMaxCapturedOutput);

  const std::string tooLarge = "/bin/sh: more than " + cap + " bytes of output";
  auto over = os::runCapture("/bin/sh", {"-c", "head -c " + past + " /dev/zero"}, bound);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), tooLarge);

  // An endless writer is stopped at the cap, well before the bound, with what it started.
  std::string pidFile = (fs::temp_directory_path() / ("vesk-yes-" + std::to_string(::getpid()))).string();
  // The argument after the script becomes its $0, which passes the file name in without quoting it
  // into the script. "yes" runs as the shell's child while the shell waits, so killing the shell
  // alone would leave it writing.
  auto flood = os::runCapture("/bin/sh", {"-c", "yes & echo $! > \"$0\"; wait", pidFile}, bound);
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error(), tooLarge);
  pid_t yes = 0;
  std::ifstream(pidFile) >> yes;
  fs::remove(pidFile);
  // The pid stays 0 if the file is missing or unreadable. Without this check alive() would look
  // for /proc/0, find nothing and let the test pass.
  ASSERT_GT(yes, 0);
  // Gone, or a zombie waiting for whoever adopted it.
  auto alive = [yes] {
    // The stat line starts with pid, name in brackets and state. Splitting at blanks works because
    // the name "yes" has none. A process that is gone has no such file, the reads fail and the
    // answer is false.
    std::ifstream stat("/proc/" + std::to_string(yes) + "/stat");
    std::string pid, comm, state;
    return stat >> pid >> comm >> state && state != "Z";
  };
  // Death after a kill is not immediate, so this polls for up to 200 times 10 ms, about two
  // seconds, before judging.
  for (int i = 0; i < 200 && alive(); ++i) ::usleep(10000);
  EXPECT_FALSE(alive());
}

TEST(RunCapture, NamesWhyARunGaveNothing) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"vesk-no-such-program", {}, "vesk-no-such-program: not found on the search path"},
      {"/bin/sh", {"-c", "echo partial; sleep 5"}, "/bin/sh: still running after 300 ms"},
  };
  // The second row prints before it sleeps for 5 seconds against a bound of 300 ms: output already
  // received does not turn a timed-out run into a success.
  for (const auto& c : cases) {
    auto run = os::runCapture(c.program, c.args, std::chrono::milliseconds(300));
    ASSERT_FALSE(run) << c.program;
    EXPECT_EQ(run.error(), c.error);
  }
  // A program that ran and failed is a run, with its code and output.
  auto failed = os::runCapture("/bin/sh", {"-c", "echo out; exit 3"}, std::chrono::seconds(10));
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->exitCode, 3);
  EXPECT_EQ(failed->out, "out\n");
}

namespace {
// How the C runtime and CommandLineToArgvW split a command line (the arguments after the
// program; the program itself is taken up to its closing quote or the first blank).
std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string program;
  // Backslashes have no special meaning in the program part, so the first closing quote ends it,
  // even right after a backslash.
  if (line[0] == '"') {
    size_t close = line.find('"', 1);
    program = line.substr(1, close - 1);
    i = close + 1;
  } else {
    i = line.find_first_of(" \t");
    program = line.substr(0, i);
  }
  out.push_back(program);
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      // Backslashes count specially only before a quote: each pair becomes one, and an odd one
      // left over makes the quote literal. For three backslashes and a quote, 3 / 2 gives one
      // backslash and the remainder a literal quote; with two, the quote opens or closes quoting
      // instead.
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg.push_back('"');
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
      }
    }
    // Reached for an empty argument too: a bare pair of quotes switches quoting on and off, adds
    // no character and still counts as an argument.
    out.push_back(arg);
  }
  return out;
}

}  // namespace

TEST(QuoteArg, StandardWindowsRules) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"--app=http://127.0.0.1:8766/", "--app=http://127.0.0.1:8766/"},
      {"url.dll,FileProtocolHandler", "url.dll,FileProtocolHandler"},
      {"a b", R"("a b")"},
      {"tab\there", "\"tab\there\""},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"(a\b)"},
      {R"(a\\b c)", R"("a\\b c")"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(\\server\share\)", R"(\\server\share\)"},
      {"Ставра 1", "\"Ставра 1\""},
  };
  std::vector<std::string> all;
  for (const auto& c : cases) {
    EXPECT_EQ(os::quoteArg(c.arg), c.quoted) << c.arg;
    // The round trip checks the meaning and not just the spelling. A plain "p" stands first
    // because the program part is split by other rules than the arguments.
    EXPECT_EQ(splitCommandLine("p " + os::quoteArg(c.arg)), (std::vector<std::string>{"p", c.arg})) << c.arg;
    all.push_back(c.arg);
  }
  std::vector<std::string> expected{R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)"};
  expected.insert(expected.end(), all.begin(), all.end());
  EXPECT_EQ(splitCommandLine(os::quoteArgs(expected[0], all)), expected);
  EXPECT_EQ(os::quoteArgs(R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)",
                      {"--app=http://127.0.0.1:8766/", "--window-size=1200,820"}),
            R"("C:\Program Files\Microsoft\Edge\Application\msedge.exe" --app=http://127.0.0.1:8766/ --window-size=1200,820)");
}

namespace {
// Whether a library of that file name is mapped into this process.
bool mapped(const std::string& file) {
  std::ifstream maps("/proc/self/maps");
  // The extra brackets around the first iterator keep this from being read as a function
  // declaration.
  std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  // The slash ties the match to the start of a file name, but its end is left open: libz.so.1 also
  // matches a longer name such as libz.so.1.2, which is how the resolved file behind a link may be
  // listed.
  return all.find("/" + file) != std::string::npos;
}
}  // namespace

TEST(Library, TakesTheFirstCandidateThatLoadsAndBindsTypedProcedures) {
  auto none = os::openLibrary({"libvesk-none.so.1"});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text.find("libvesk-none.so.1"), std::string::npos) << none.error().text;
  auto libc = os::openLibrary({"libvesk-none.so.1", "libc.so.6"});
  ASSERT_TRUE(libc) << libc.error().text;

  std::size_t (*length)(const char*) = nullptr;
  ASSERT_TRUE(os::bindSymbol(*libc, "strlen", length));
  EXPECT_EQ(length("vesk"), 4u);
  // A missing procedure leaves no stale pointer behind, and the loader's text names it.
  int (*missing)() = reinterpret_cast<int (*)()>(length);
  // The pointer goes in holding strlen's address, so finding it null afterwards proves that
  // bindSymbol cleared it.
  auto bound = os::bindSymbol(*libc, "vesk_no_such_procedure", missing);
  ASSERT_FALSE(bound);
  EXPECT_EQ(missing, nullptr);
  EXPECT_NE(bound.error().text.find("vesk_no_such_procedure"), std::string::npos) << bound.error().text;
}

TEST(Library, TakesALibraryThatIsLoadedAlreadyAndNeverLoadsOne) {
  auto libc = os::openLoadedLibrary("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().text;
  std::size_t (*length)(const char*) = nullptr;
  EXPECT_TRUE(os::bindSymbol(*libc, "strlen", length));
  // zlib is not one of the test program's libraries: asking for it must not bring it in.
  if (mapped("libz.so.1")) GTEST_SKIP() << "zlib is loaded already";
  EXPECT_FALSE(os::openLoadedLibrary("libz.so.1"));
  // A failed result alone would not show that nothing was loaded, so the process's own map is read
  // again.
  EXPECT_FALSE(mapped("libz.so.1"));
}
