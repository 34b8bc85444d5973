// The command line: any argument list (split at NUL bytes) parses to a value, help or an error
// with the usage text, never a crash.
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "shell/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back().push_back(static_cast<char>(data[i]));
  }
  if (size == 0) args.clear();
  const vesk::FlagSpec spec{"server", 8765, "do not open browser"};
  vesk::FlagParse p = vesk::parseFlags(args, spec);
  std::string usage = vesk::usageText(spec);
  switch (p.outcome) {
    case vesk::FlagParse::Outcome::Ok: FUZZ_CHECK(p.message.empty()); break;
    case vesk::FlagParse::Outcome::Help: FUZZ_CHECK(p.message == usage); break;
    case vesk::FlagParse::Outcome::Error:
      FUZZ_CHECK(p.message.size() > usage.size());
      FUZZ_CHECK(p.message.compare(p.message.size() - usage.size(), usage.size(), usage) == 0);
      break;
  }
  return 0;
}
