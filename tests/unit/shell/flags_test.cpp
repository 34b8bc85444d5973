// The command line, read the way the programs read it.
#include <gtest/gtest.h>

#include "shell/flags.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::fixtures;

TEST(Flags, ReadsTheCommandLineLikeGo) {
  FlagSpec spec{"prog", 8766, "headless mode for tests"};
  struct Case {
    std::vector<std::string> args;
    FlagParse::Outcome outcome;
    std::int64_t port;
    bool noBrowser;
    std::string error;  // first line for errors
  };
  using O = FlagParse::Outcome;
  const Case cases[] = {
      {{}, O::Ok, 8766, false, ""},
      {{"-port", "9000"}, O::Ok, 9000, false, ""},
      {{"--port=9001", "--no-browser"}, O::Ok, 9001, true, ""},
      {{"-no-browser=false", "-port=0x10"}, O::Ok, 16, false, ""},
      {{"-no-browser=T"}, O::Ok, 8766, true, ""},
      {{"-port=1_000"}, O::Error, 0, false, "invalid value \"1_000\" for flag -port: parse error"},
      {{"-port=0o17"}, O::Ok, 15, false, ""},
      {{"stop", "-port=1"}, O::Ok, 8766, false, ""},
      {{"--", "-port=1"}, O::Ok, 8766, false, ""},
      {{"-", "-port=1"}, O::Ok, 8766, false, ""},
      {{"-no-browser", "x", "-port=1"}, O::Ok, 8766, true, ""},
      {{"-h"}, O::Help, 0, false, ""},
      {{"--help"}, O::Help, 0, false, ""},
      {{"-port"}, O::Error, 0, false, "flag needs an argument: -port"},
      {{"-port", "abc"}, O::Error, 0, false, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999999999999"}, O::Error, 0, false,
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-no-browser=maybe"}, O::Error, 0, false, "invalid boolean value \"maybe\" for -no-browser: parse error"},
      {{"-verbose"}, O::Error, 0, false, "flag provided but not defined: -verbose"},
      {{"---port=1"}, O::Error, 0, false, "bad flag syntax: ---port=1"},
      {{"-=1"}, O::Error, 0, false, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    auto r = parseFlags(c.args, spec);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.outcome, c.outcome) << label;
    if (c.outcome == O::Ok) {
      EXPECT_EQ(r.flags.port, c.port) << label;
      EXPECT_EQ(r.flags.noBrowser, c.noBrowser) << label;
    } else if (c.outcome == O::Error) {
      EXPECT_EQ(r.message.substr(0, r.message.find('\n')), c.error) << label;
      EXPECT_NE(r.message.find("Usage of prog:"), std::string::npos);
    } else {
      EXPECT_EQ(r.message, usageText(spec));
    }
  }
  EXPECT_EQ(usageText(spec),
            "Usage of prog:\n  -no-browser\n    \theadless mode for tests\n  -port int\n    \tlocal port (default 8766)\n");
}

// -tray exists only where the program gives it a usage text (the client), read like -no-browser.
TEST(Flags, TrayOnlyWhereTheProgramHasIt) {
  FlagSpec client{"prog", 8766, "headless mode for tests", "start in the tray"};
  FlagSpec server{"prog", 8765, "do not open browser"};
  struct Case {
    std::vector<std::string> args;
    bool tray;
  };
  const Case cases[] = {
      {{"-tray"}, true}, {{"--tray"}, true}, {{"-tray=false"}, false}, {{"--tray=1", "-port", "9"}, true}, {{}, false},
  };
  for (const auto& c : cases) {
    auto r = parseFlags(c.args, client);
    ASSERT_EQ(r.outcome, FlagParse::Outcome::Ok) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(r.flags.tray, c.tray) << (c.args.empty() ? "(none)" : c.args[0]);
  }
  auto bad = parseFlags({"-tray=later"}, client);
  EXPECT_EQ(bad.message.substr(0, bad.message.find('\n')), "invalid boolean value \"later\" for -tray: parse error");
  auto none = parseFlags({"-tray"}, server);
  EXPECT_EQ(none.message.substr(0, none.message.find('\n')), "flag provided but not defined: -tray");
  EXPECT_EQ(usageText(client),
            "Usage of prog:\n  -no-browser\n    \theadless mode for tests\n  -port int\n    \tlocal port (default 8766)\n"
            "  -tray\n    \tstart in the tray\n");
}

// -server takes its value as the next argument or after "=", and only the client has it.
TEST(Flags, ServerOnlyWhereTheProgramHasIt) {
  FlagSpec client{"prog", 8766, "headless mode for tests", "start in the tray", "the server to connect to"};
  FlagSpec server{"prog", 8765, "do not open browser"};
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> server;
  };
  const Case cases[] = {
      {{"-server", "https://fleet:8443"}, "https://fleet:8443"},
      {{"--server=10.0.0.5:8765", "-tray"}, "10.0.0.5:8765"},
      {{"-server="}, ""},
      {{"-tray"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parseFlags(c.args, client);
    ASSERT_EQ(r.outcome, FlagParse::Outcome::Ok) << c.args[0];
    EXPECT_EQ(r.flags.server, c.server) << c.args[0];
  }
  auto missing = parseFlags({"-server"}, client);
  EXPECT_EQ(missing.message.substr(0, missing.message.find('\n')), "flag needs an argument: -server");
  auto none = parseFlags({"-server", "x"}, server);
  EXPECT_EQ(none.message.substr(0, none.message.find('\n')), "flag provided but not defined: -server");
  EXPECT_EQ(usageText(client),
            "Usage of prog:\n  -no-browser\n    \theadless mode for tests\n  -port int\n    \tlocal port (default 8766)\n"
            "  -server string\n    \tthe server to connect to\n  -tray\n    \tstart in the tray\n");
}
