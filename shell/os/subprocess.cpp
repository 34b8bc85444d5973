// What running programs says the same way on every system: runCapture's failure texts, and the
// Windows command-line quoting (plain text, so its rules are tested on every build).
#include "shell/os/subprocess.h"

namespace vesk::os {

Failure<std::string> runFailure(RunFault fault, const std::string& program, std::chrono::milliseconds bound) {
  switch (fault) {
    case RunFault::notFound: return failure(program + ": not found on the search path");
    case RunFault::notStarted: return failure(program + ": could not be started");
    case RunFault::timedOut: return failure(program + ": still running after " + std::to_string(bound.count()) + " ms");
    case RunFault::readFailed: return failure(program + ": its output could not be read");
    case RunFault::tooLarge:
      return failure(program + ": more than " + std::to_string(kMaxCapturedOutput) + " bytes of output");
  }
  return failure(program + ": failed");
}

std::string quoteArg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
      out.push_back('"');
    } else {
      out.append(slashes, '\\');
      out.push_back(c);
    }
    slashes = 0;
  }
  out.append(slashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string quoteArgs(const std::string& program, const std::vector<std::string>& args) {
  std::string out = quoteArg(program);
  for (const auto& a : args) out += " " + quoteArg(a);
  return out;
}

}  // namespace vesk::os
