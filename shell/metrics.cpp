/*
 * Builds a metrics answer in the Prometheus text format and fills it with process, build and HTTP
 * answer figures. A family must be declared before its samples; each family gathers its own lines,
 * so samples of different families may be written in any order and still come out grouped. Names,
 * types and label sets are checked on the way in, and a refused call returns false and adds
 * nothing to the text. metricsRoute lets a callback fill a fresh writer and sends the joined text.
 */
#include "shell/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "shell/answers.h"
#include "shell/os/own_usage.h"
#include "shell/utf8.h"

namespace vesk {

// Initialized at compile time, so code running in another file's static initializers can already
// count.
constinit AnswerCounts answerCounts;

namespace {

// A digit is refused only in first place: "a9" passes, "9a" does not. Colons are for metric names,
// not label names.
bool nameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

// Copies text with the given escapes; invalid UTF-8 becomes U+FFFD, which a scraper would
// otherwise refuse the whole answer over.
std::string escaped(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      // Only label values stand between quotes; in help text a quote stays as it is.
      out += "\\\"";
    } else if (const Utf8Char ch = decodeUTF8(text, i); ch.valid) {
      out.append(text.substr(i, ch.length));
      i += ch.length;
      // i is already past the whole character; the ++i below serves the branches that consume one
      // byte.
      continue;
    } else {
      appendUTF8(out, kReplacementCharacter);  // one per byte
    }
    ++i;
  }
  return out;
}

const char* typeName(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    default:
      return "untyped";
  }
}

}  // namespace

bool isMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (!nameChar(name[i], i == 0, true)) return false;
  return true;
}

bool isLabelName(std::string_view name) {
  if (name.empty() || name.substr(0, 2) == "__") return false;  // "__" names are the scraper's own
  for (std::size_t i = 0; i < name.size(); ++i)
    if (!nameChar(name[i], i == 0, false)) return false;
  return true;
}

std::string escapeLabelValue(std::string_view value) { return escaped(value, true); }
std::string escapeHelp(std::string_view text) { return escaped(text, false); }

std::string formatMetricValue(double value) {
  // to_chars would spell these "nan" and "inf", not the format's spellings.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest form of 1000000.0 is "1e+06"; going through an integer gives "1000000". The bound
  // also keeps the cast defined, as a double outside long long's range must not be converted.
  std::to_chars_result r;
  // Counts and byte figures read best as plain digits; 2^63 bounds what an int64 holds.
  if (value == std::trunc(value) && std::fabs(value) < 9.2e18)
    r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(value));
  else
    r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

MetricsWriter::Family* MetricsWriter::find(std::string_view name) {
  auto at = byName_.find(name);
  return at == byName_.end() ? nullptr : &families_[at->second];
}

bool MetricsWriter::family(std::string_view name, MetricType type, std::string_view help) {
  if (!isMetricName(name)) return false;
  if (type == MetricType::Counter && !name.ends_with("_total")) return false;
  // Declaring a family again is fine with the same type, and the first help text stays; another
  // type is refused.
  if (Family* f = find(name)) return f->type == type;
  Family f{std::string(name), type, {}, {}};
  f.lines = "# HELP ";
  f.lines += name;
  f.lines.push_back(' ');
  f.lines += escapeHelp(help);
  f.lines += "\n# TYPE ";
  f.lines += name;
  f.lines.push_back(' ');
  f.lines += typeName(type);
  f.lines.push_back('\n');
  // The size before push_back is the new family's position, and f.name must be read before f is
  // moved from.
  byName_.emplace(f.name, families_.size());
  families_.push_back(std::move(f));
  return true;
}

bool MetricsWriter::sample(std::string_view name, double value, std::initializer_list<MetricLabel> labels) {
  return sample(name, value, std::vector<MetricLabel>(labels));
}

bool MetricsWriter::sample(std::string_view name, double value, const std::vector<MetricLabel>& labels) {
  Family* f = find(name);
  if (!f) return false;
  // Sorted by name, so that the same set given in another order is seen as the same.
  std::vector<MetricLabel> sorted(labels);
  std::sort(sorted.begin(), sorted.end(), [](const MetricLabel& a, const MetricLabel& b) { return a.name < b.name; });
  std::string set;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (!isLabelName(sorted[i].name)) return false;
    // Sorting has put equal names side by side, so comparing neighbours finds every duplicate.
    if (i > 0 && sorted[i].name == sorted[i - 1].name) return false;
    set += i == 0 ? "{" : ",";
    set += sorted[i].name;
    set += "=\"";
    set += escapeLabelValue(sorted[i].value);
    set.push_back('"');
  }
  // Without labels the set stays empty, which counts as a label set too: a second unlabelled
  // sample is refused.
  if (!set.empty()) set.push_back('}');
  // The family's lines are touched only after this last check, so a refused sample leaves no
  // partial line. Labels b="2", a="1" are kept as {a="1",b="2"}, and the same pair in either order
  // is then a repeat.
  auto [written, fresh] = f->labelSets.insert(std::move(set));
  if (!fresh) return false;
  f->lines += f->name;
  f->lines += *written;
  f->lines.push_back(' ');
  f->lines += formatMetricValue(value);
  f->lines.push_back('\n');
  return true;
}

// Declares and samples in one call, so a second call with the same name returns false: its
// unlabelled sample is already there.
bool MetricsWriter::gauge(std::string_view name, std::string_view help, double value) {
  return family(name, MetricType::Gauge, help) && sample(name, value);
}

bool MetricsWriter::counter(std::string_view name, std::string_view help, double value) {
  return family(name, MetricType::Counter, help) && sample(name, value);
}

std::string MetricsWriter::text() const {
  std::string out;
  for (const auto& f : families_)
    if (!f.labelSets.empty()) out += f.lines;  // a family without samples says nothing
  return out;
}

void writeProcessMetrics(MetricsWriter& w) {
  os::ProcessFigures p = os::processFigures();
  // A figure the system did not give is left out rather than reported as zero.
  if (p.cpuSeconds)
    w.counter("process_cpu_seconds_total", "CPU time the process has used, user and system together, in seconds.",
              *p.cpuSeconds);
  if (p.openFds)
    w.gauge("process_open_fds", "Descriptors the process holds open (handles on Windows).",
            static_cast<double>(*p.openFds));
  if (p.residentBytes)
    w.gauge("process_resident_memory_bytes", "Memory the process holds resident (its working set on Windows), in bytes.",
            static_cast<double>(*p.residentBytes));
  if (p.startTimeSeconds)
    w.gauge("process_start_time_seconds", "When the process started, in seconds since the Unix epoch.",
            *p.startTimeSeconds);
}

void writeBuildInfo(MetricsWriter& w, std::string_view version) {
  w.family("vesk_build_info", MetricType::Gauge, "The program's version, as a label; the value is always 1.");
  w.sample("vesk_build_info", 1, {{"version", version}});
}

void writeAnswerCounts(MetricsWriter& w) { writeAnswerCounts(w, answerCounts); }

void writeAnswerCounts(MetricsWriter& w, const AnswerCounts& counts) {
  w.family("vesk_http_requests_total", MetricType::Counter, "HTTP answers the program has written, by status code.");
  for (int code = AnswerCounts::kLowest; code <= AnswerCounts::kHighest; ++code) {
    std::uint64_t n = counts.of(code);
    // Codes never answered get no line; when no code has a count, text() drops the whole family.
    if (n == 0) continue;
    std::string text = std::to_string(code);
    w.sample("vesk_http_requests_total", static_cast<double>(n), {{"code", text}});
  }
}

void metricsRoute(const Request&, Response& res, const std::function<void(MetricsWriter&)>& fill) {
  MetricsWriter w;
  fill(w);
  res.status = 200;
  res.setHeader("Content-Type", std::string(kMetricsContentType));
  res.body = w.text();
}

}  // namespace vesk
