// The "/metrics" answer both programs give: the Prometheus text exposition (format 0.0.4), the
// process figures every exporter carries, and the route conventions around it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shell/request.h"

namespace vesk {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Answers the program has written, by status code (100-599; others are not counted): one relaxed
// add per answer. The programs count into answerCounts through the server's answer observer
// (ServeOptions::onAnswer); it is constant-initialised, so it counts from the first answer.
struct AnswerCounts {
  static constexpr int kLowest = 100, kHighest = 599;
  std::array<std::atomic<std::uint64_t>, kHighest - kLowest + 1> byStatus{};
  void count(int status) noexcept {
    if (status >= kLowest && status <= kHighest)
      byStatus[static_cast<std::size_t>(status - kLowest)].fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t of(int status) const noexcept {
    if (status < kLowest || status > kHighest) return 0;
    return byStatus[static_cast<std::size_t>(status - kLowest)].load(std::memory_order_relaxed);
  }
};
extern AnswerCounts answerCounts;

enum class MetricType { Counter, Gauge, Untyped };

struct MetricLabel {
  std::string_view name;
  std::string_view value;
};

// Collects families and their samples and writes them as one exposition. Each family is written
// once, HELP and TYPE first, with all of its samples together in the order they were added,
// families in the order they were declared, whatever order the samples came in. A scraper
// refuses a whole answer over one bad line, so what would make one is left out instead: a name
// that is not a metric name, a counter whose name does not end in "_total", a bad or repeated
// label name, a label set the family already has, a sample of a family never declared.
class MetricsWriter {
 public:
  // False (and nothing kept) for a bad name, or a name declared before with another type.
  // Declaring a name again with the same type adds nothing.
  bool family(std::string_view name, MetricType type, std::string_view help);
  // False when the sample is left out.
  bool sample(std::string_view name, double value, std::initializer_list<MetricLabel> labels = {});
  bool sample(std::string_view name, double value, const std::vector<MetricLabel>& labels);

  // Declaration and one unlabelled sample.
  bool gauge(std::string_view name, std::string_view help, double value);
  bool counter(std::string_view name, std::string_view help, double value);

  // The exposition: UTF-8 lines, each ending in a line feed.
  std::string text() const;

 private:
  struct Family {
    std::string name;
    MetricType type;
    std::string lines;                          // HELP, TYPE and the samples so far
    std::unordered_set<std::string> labelSets;  // written label sets: a repeat is found in constant time
  };
  // Hashes a std::string and a std::string_view alike, so that a lookup builds no string.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Family* find(std::string_view name);
  std::vector<Family> families_;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> byName_;  // a family's place in families_
};

// A label value with backslash, double quote and line feed escaped, invalid UTF-8 as U+FFFD.
std::string escapeLabelValue(std::string_view value);
// HELP text with backslash and line feed escaped, invalid UTF-8 as U+FFFD.
std::string escapeHelp(std::string_view text);
// A sample value: integers in plain digits, others the shortest text that reads back the same,
// "NaN", "+Inf", "-Inf".
std::string formatMetricValue(double value);
bool isMetricName(std::string_view name);
bool isLabelName(std::string_view name);

// process_resident_memory_bytes, process_cpu_seconds_total, process_start_time_seconds and
// process_open_fds, as far as the OS gives them.
void writeProcessMetrics(MetricsWriter& w);
// vesk_build_info{version="…"} 1.
void writeBuildInfo(MetricsWriter& w, std::string_view version);
// vesk_http_requests_total{code="…"}: the answers counted so far, by status in ascending order.
void writeAnswerCounts(MetricsWriter& w, const AnswerCounts& counts);
// The same from the process-wide answerCounts.
void writeAnswerCounts(MetricsWriter& w);

// The route's answer: the exposition fill() writes. It is registered for GET and HEAD only.
void metricsRoute(const Request& req, Response& res, const std::function<void(MetricsWriter&)>& fill);

}  // namespace vesk
