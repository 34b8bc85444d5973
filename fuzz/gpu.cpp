// The nvidia-smi output parser over any output: rows only from lines of six or more fields,
// every row encodes, and the lenient integer reader agrees with a plain reading.
#include <string>
#include <string_view>

#include "cmd/server/gpu_answer.h"
#include "cmd/server/gpu_tool.h"
#include "fuzz/check.h"
#include "shell/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  auto rows = vesk::server::parseGpuOutput(out);
  size_t lines = 1;
  for (char c : out) lines += c == '\n';
  FUZZ_CHECK(rows.size() <= lines);
  vesk::os::ProgramRun run{0, std::string(out)};
  std::string answer = vesk::server::makeGpuAnswer(vesk::server::toolReadingOf(run))->body;
  FUZZ_CHECK(vesk::decodeFirstJson(answer).ok());
  for (const auto& g : rows) FUZZ_CHECK(g.state == "ONLINE");

  std::int64_t v = vesk::server::parseLenientInt(out);
  std::string_view digits = out;
  bool neg = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  bool plain = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!plain) FUZZ_CHECK(v == 0);
  else if (digits.size() < 18) FUZZ_CHECK(std::to_string(v) == (neg && v != 0 ? "-" : "") + std::string(digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1))));
  return 0;
}
