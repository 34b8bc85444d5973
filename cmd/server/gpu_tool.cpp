/*
 * Turns the text printed by one tool run into GPU rows. The field order asked for in the query and
 * the fixed positions read in parseGpuOutput must match, so change them together. A failed run
 * leaves the reading unavailable with no rows, while a single unreadable figure only sets its bit
 * in the row's unread mask and the rest of the row is kept.
 */
#include "cmd/server/gpu_tool.h"

#include <limits>
#include <string>

#include "shell/text.h"

namespace vesk::server {

std::vector<std::string> gpuToolArguments() {
  return {"--query-gpu=index,name,memory.total,memory.used,utilization.gpu,temperature.gpu",
          "--format=csv,noheader,nounits"};
}

std::optional<std::int64_t> parseGpuInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Accumulate the magnitude; past the limit the result is the limit.
  const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests v * 10 + d against the limit without overflowing: for a positive number, v =
    // 922337203685477580 still takes d = 7 but clamps on d = 8.
    if (v > (limit - d) / 10)
      return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    v = v * 10 + d;
  }
  // Negating in unsigned arithmetic lets the magnitude 2^63 become the int64 minimum without
  // signed overflow.
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

std::int64_t parseLenientInt(std::string_view s) { return parseGpuInt(s).value_or(0); }

std::vector<GpuInfo> parseGpuOutput(std::string_view out) {
  std::vector<GpuInfo> rows;
  std::string_view text = trimSpace(out);
  while (rows.size() < kMaxGpuRows) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    std::string_view fields[6];
    size_t n = 0;
    // Fields after the sixth are never looked at.
    while (n < 6) {
      size_t comma = line.find(',');
      fields[n++] = line.substr(0, comma);
      // A line that runs out of commas before its sixth field leaves with n below 6 and adds no
      // row.
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
    if (n == 6) {
      for (auto& f : fields) f = trimSpace(f);
      GpuInfo g;
      g.index = parseLenientInt(fields[0]);
      g.name = std::string(fields[1]);
      // "[N/A]" and "[Not Supported]" are what the tool prints for a figure it cannot read.
      auto figure = [&g](std::string_view field, std::int64_t& into, std::uint8_t bit) {
        if (auto v = parseGpuInt(field)) into = *v;
        else g.unread |= bit;
      };
      figure(fields[2], g.memory, kUnreadMemory);
      figure(fields[3], g.used, kUnreadUsed);
      figure(fields[4], g.util, kUnreadUtil);
      figure(fields[5], g.temp, kUnreadTemp);
      rows.push_back(std::move(g));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return rows;
}

GpuReading toolReadingOf(const Result<os::ProgramRun>& run) {
  GpuReading reading;
  reading.available = run && run->exitCode == 0;
  if (reading.available) reading.rows = parseGpuOutput(run->out);
  return reading;
}

}  // namespace vesk::server
