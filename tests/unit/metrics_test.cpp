// The Prometheus text writer (escaping, values, names, families and their order), the answer
// counter, the process figures, and both programs' /metrics routes without a network.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "cmd/client/kernel_state.h"
#include "cmd/client/server_link.h"
#include "cmd/server/api.h"
#include "cmd/server/presence.h"
#include "cmd/server/state.h"
#include "shell/metrics.h"
#include "shell/os/process.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vesk;

namespace {

Response serve(const Router& router, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.target = path;
  req.path = std::move(path);
  Response res;
  router.serve(req, res);
  return res;
}

// The sample lines of one metric name (label part and value), in answer order.
std::vector<std::string> samplesOf(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.rfind(name, 0) == 0 && (line.size() > name.size() && (line[name.size()] == ' ' || line[name.size()] == '{')))
      out.push_back(line.substr(name.size()));
  }
  return out;
}

// The version comes from the build (the process tests hold it against CMakeLists.txt).
const std::regex kBuildInfo(R"(\{version="\d+\.\d+\.\d+"\} 1)");

}  // namespace

TEST(MetricsText, LabelValuesAndHelpAreEscaped) {
  struct Case {
    std::string in, label, help;
  };
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {R"(a\b)", R"(a\\b)", R"(a\\b)"},
      {R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      // The escape of a backslash is not read as the start of another escape.
      {"\\n", R"(\\n)", R"(\\n)"},
      {"\\\"\n", R"(\\\"\n)", R"(\\"\n)"},
      {"tab\there", "tab\there", "tab\there"},
      {"GPU 中 \xE2\x82\xAC", "GPU 中 \xE2\x82\xAC", "GPU 中 \xE2\x82\xAC"},
      // Invalid UTF-8 (a lone continuation byte, a cut sequence, an overlong form, a surrogate).
      {"a\x80z", "a\xEF\xBF\xBDz", "a\xEF\xBF\xBDz"},
      {"cut\xE4\xB8", "cut\xEF\xBF\xBD\xEF\xBF\xBD", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(escapeHelp(c.in), c.help) << c.in;
  }
  MetricsWriter w;
  ASSERT_TRUE(w.family("m", MetricType::Gauge, "help with \\ and\nbreak"));
  ASSERT_TRUE(w.sample("m", 1, {{"name", "NVIDIA \"A\\B\"\n"}}));
  EXPECT_EQ(w.text(),
            "# HELP m help with \\\\ and\\nbreak\n"
            "# TYPE m gauge\n"
            "m{name=\"NVIDIA \\\"A\\\\B\\\"\\n\"} 1\n");
}

TEST(MetricsText, ValuesReadBackTheSame) {
  struct Case {
    double v;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {1, "1"},
      {-3, "-3"},
      {0.37, "0.37"},
      {1.5, "1.5"},
      {1797501745.74, "1797501745.74"},
      {25275940864.0, "25275940864"},
      {9007199254740992.0, "9007199254740992"},
      {1e20, "1e+20"},
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    std::string text = formatMetricValue(c.v);
    EXPECT_EQ(text, c.text);
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.v) << text;
    }
  }
}

TEST(MetricsText, Names) {
  for (const char* good : {"up", "vesk_build_info", "_x", "a:b:c", "process_cpu_seconds_total", "X9"})
    EXPECT_TRUE(isMetricName(good)) << good;
  for (const char* bad : {"", "9lives", "a-b", "a b", "a.b", "é", "a\n"}) EXPECT_FALSE(isMetricName(bad)) << bad;
  for (const char* good : {"index", "name", "_x", "code2"}) EXPECT_TRUE(isLabelName(good)) << good;
  for (const char* bad : {"", "__name__", "__x", "a:b", "1a", "a-b"}) EXPECT_FALSE(isLabelName(bad)) << bad;
}

// Families come out whole, in the order they were declared, however their samples were mixed.
TEST(MetricsText, FamiliesAreWrittenOnceAndInDeclarationOrder) {
  MetricsWriter w;
  ASSERT_TRUE(w.family("b_bytes", MetricType::Gauge, "B."));
  ASSERT_TRUE(w.family("a_total", MetricType::Counter, "A."));
  ASSERT_TRUE(w.family("c", MetricType::Untyped, "C."));
  EXPECT_TRUE(w.sample("a_total", 1, {{"code", "200"}}));
  EXPECT_TRUE(w.sample("b_bytes", 2, {{"index", "0"}, {"name", "x"}}));
  EXPECT_TRUE(w.sample("a_total", 3, {{"code", "404"}}));
  // The same name again: nothing new, and its samples still join the first declaration.
  EXPECT_TRUE(w.family("a_total", MetricType::Counter, "another help"));
  EXPECT_TRUE(w.sample("b_bytes", 4, {{"name", "y"}, {"index", "1"}}));
  EXPECT_TRUE(w.sample("a_total", 5, {{"code", "500"}}));
  // A family without samples says nothing.
  ASSERT_TRUE(w.family("empty", MetricType::Gauge, "E."));
  EXPECT_EQ(w.text(),
            "# HELP b_bytes B.\n"
            "# TYPE b_bytes gauge\n"
            "b_bytes{index=\"0\",name=\"x\"} 2\n"
            "b_bytes{index=\"1\",name=\"y\"} 4\n"
            "# HELP a_total A.\n"
            "# TYPE a_total counter\n"
            "a_total{code=\"200\"} 1\n"
            "a_total{code=\"404\"} 3\n"
            "a_total{code=\"500\"} 5\n");
}

// Whatever would make a scraper refuse the whole answer is left out, and the rest stays valid.
TEST(MetricsText, WhatWouldSpoilTheAnswerIsLeftOut) {
  MetricsWriter w;
  EXPECT_FALSE(w.family("requests", MetricType::Counter, "a counter must end in _total"));
  EXPECT_FALSE(w.family("bad-name", MetricType::Gauge, ""));
  EXPECT_FALSE(w.family("", MetricType::Gauge, ""));
  ASSERT_TRUE(w.family("g", MetricType::Gauge, "G."));
  EXPECT_FALSE(w.family("g", MetricType::Counter, "the same name as another type"));
  EXPECT_FALSE(w.sample("never_declared", 1));
  EXPECT_FALSE(w.sample("requests", 1));
  EXPECT_TRUE(w.sample("g", 1, {{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(w.sample("g", 2, {{"b", "2"}, {"a", "1"}}));  // the same label set in another order
  EXPECT_FALSE(w.sample("g", 3, {{"a", "1"}, {"a", "2"}}));  // a label named twice
  EXPECT_FALSE(w.sample("g", 4, {{"__name__", "x"}}));
  EXPECT_FALSE(w.sample("g", 5, {{"bad-label", "x"}}));
  EXPECT_TRUE(w.sample("g", 6));
  EXPECT_FALSE(w.sample("g", 7));
  EXPECT_EQ(w.text(), "# HELP g G.\n# TYPE g gauge\ng{a=\"1\",b=\"2\"} 1\ng 6\n");
}

TEST(AnswerCounts, CountsEachStatusAndIgnoresOthers) {
  AnswerCounts counts;
  for (int status : {200, 200, 404, 100, 599, 99, 600, -1, 0, 1000}) counts.count(status);
  EXPECT_EQ(counts.of(200), 2u);
  EXPECT_EQ(counts.of(404), 1u);
  EXPECT_EQ(counts.of(100), 1u);
  EXPECT_EQ(counts.of(599), 1u);
  EXPECT_EQ(counts.of(500), 0u);
  for (int status : {99, 600, -1, 0, 1000}) EXPECT_EQ(counts.of(status), 0u) << status;

  // The exposition shows the process-wide counts, by code in ascending order.
  const std::uint64_t before = answerCounts.of(418);
  answerCounts.count(418);
  answerCounts.count(203);
  MetricsWriter w;
  writeAnswerCounts(w);
  auto lines = samplesOf(w.text(), "vesk_http_requests_total");
  std::string want = "{code=\"418\"} " + std::to_string(before + 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << w.text();
  auto at203 = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("\"203\"") != l.npos; });
  auto at418 = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("\"418\"") != l.npos; });
  EXPECT_LT(at203, at418);
}

TEST(ProcessFigures, ReadFromTheOperatingSystem) {
  os::ProcessFigures before = os::processFigures();
  ASSERT_TRUE(before.residentBytes && before.cpuSeconds && before.startTimeSeconds && before.openFds);
  EXPECT_GT(*before.residentBytes, 1024u * 1024u);
  EXPECT_GE(*before.cpuSeconds, 0.0);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(*before.startTimeSeconds, now + 1);
  EXPECT_GT(*before.startTimeSeconds, now - 24 * 3600);
  // One more open file is one more descriptor, and closing it gives it back.
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(*os::processFigures().openFds, *before.openFds + 1);
  std::fclose(f);
  EXPECT_EQ(*os::processFigures().openFds, *before.openFds);
  // CPU time only grows.
  volatile double sink = 0;
  for (int i = 0; i < 20000000; ++i) sink = sink + i * 0.5;
  EXPECT_GT(*os::processFigures().cpuSeconds, *before.cpuSeconds);
  EXPECT_EQ(*os::processFigures().startTimeSeconds, *before.startTimeSeconds);
}

TEST(ServerMetrics, RouteAnswersTheExpositionOnGetAndHead) {
  server::serverState state;
  Router router;
  server::registerAPI(router, state);
  server::createSession(state, {"a", "n", "k"});
  server::createSession(state, {"b", "n", "k"});
  server::createSession(state, {"c", "n", "k"});
  server::closeSession(state, "b");

  Response res = serve(router, "GET", "/metrics");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), kMetricsContentType);
  EXPECT_EQ(samplesOf(res.body, "vesk_presence_sessions"), std::vector<std::string>{" 2"});
  EXPECT_TRUE(std::regex_match(samplesOf(res.body, "vesk_build_info").at(0), kBuildInfo)) << res.body;
  for (const char* name : {"vesk_host_memory_total_bytes", "vesk_host_memory_used_bytes", "vesk_host_disk_free_bytes",
                           "vesk_host_uptime_seconds", "vesk_host_cpus", "vesk_gpu_available",
                           "process_resident_memory_bytes", "process_cpu_seconds_total", "process_start_time_seconds",
                           "process_open_fds"})
    EXPECT_EQ(samplesOf(res.body, name).size(), 1u) << name << "\n" << res.body;
  EXPECT_EQ(serve(router, "HEAD", "/metrics").status, 200);
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    Response refused = serve(router, method, "/metrics");
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.body, "{\"ok\":false}\n") << method;
  }
}

TEST(ServerMetrics, DiskFreeIsInBytesNotWholeGiB) {
  server::serverState state;
  Router router;
  server::registerAPI(router, state);
  std::vector<std::string> samples = samplesOf(serve(router, "GET", "/metrics").body, "vesk_host_disk_free_bytes");
  ASSERT_EQ(samples.size(), 1u);
  double reported = std::stod(samples[0]);
  double actual = static_cast<double>(std::filesystem::space(std::filesystem::current_path()).available);
  // Other programs write meanwhile; whole GiB would be up to 1024 MiB off.
  EXPECT_LT(std::fabs(reported - actual), 64.0 * 1024 * 1024) << reported << " vs " << actual;
}

TEST(ClientMetrics, ConnectionHeartbeatsAndTheAgeOfTheLastConfirmation) {
  using client::kernel;
  auto text = [] {
    MetricsWriter w;
    client::writeClientMetrics(w);
    return w.text();
  };
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    kernel.state = "disconnected";
    kernel.confirmedAt.reset();
  }
  std::string fresh = text();
  EXPECT_EQ(samplesOf(fresh, "vesk_client_connected"), std::vector<std::string>{" 0"});
  EXPECT_TRUE(std::regex_match(samplesOf(fresh, "vesk_build_info").at(0), kBuildInfo)) << fresh;
  // No confirmation yet: no figure rather than a made-up one.
  EXPECT_EQ(fresh.find("vesk_client_last_heartbeat_age_seconds"), std::string::npos) << fresh;

  const auto sent = kernel.heartbeats.load(), failed = kernel.heartbeatFailures.load();
  kernel.heartbeats += 3;
  kernel.heartbeatFailures += 1;
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    kernel.state = "connected";
    kernel.confirmedAt = std::chrono::steady_clock::now() - std::chrono::seconds(42);
  }
  std::string later = text();
  EXPECT_EQ(samplesOf(later, "vesk_client_connected"), std::vector<std::string>{" 1"});
  EXPECT_EQ(samplesOf(later, "vesk_client_heartbeats_total"), std::vector<std::string>{" " + std::to_string(sent + 3)});
  EXPECT_EQ(samplesOf(later, "vesk_client_heartbeat_failures_total"),
            std::vector<std::string>{" " + std::to_string(failed + 1)});
  auto age = samplesOf(later, "vesk_client_last_heartbeat_age_seconds");
  ASSERT_EQ(age.size(), 1u) << later;
  EXPECT_GE(std::stod(age[0]), 42.0);
  EXPECT_LT(std::stod(age[0]), 42.0 + 3600);
  EXPECT_EQ(later.find("# TYPE vesk_client_heartbeats_total counter\n") != std::string::npos, true);
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    kernel.state = "disconnected";
    kernel.confirmedAt.reset();
  }
}

// A port that refused connections a moment ago: bound, read back and closed again.
static int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(ClientMetrics, HeartbeatTicksCountWhatWasSentAndWhatFailed) {
  using client::kernel;
  const auto sent = kernel.heartbeats.load(), failed = kernel.heartbeatFailures.load();
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    kernel.state = "connected";
    kernel.session = "metrics-test";
    kernel.serverURL = "http://127.0.0.1:" + std::to_string(closedPort());
  }
  client::heartbeatTick();
  EXPECT_EQ(kernel.heartbeats.load(), sent + 1);
  EXPECT_EQ(kernel.heartbeatFailures.load(), failed + 1);
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    EXPECT_EQ(kernel.state, "disconnected");
  }
  // Without a session nothing is sent, so nothing is counted.
  client::heartbeatTick();
  EXPECT_EQ(kernel.heartbeats.load(), sent + 1);
  EXPECT_EQ(kernel.heartbeatFailures.load(), failed + 1);
  client::kernelClean();
  std::lock_guard<std::mutex> lock(kernel.mu);
  kernel.serverURL = client::kDefaultServer;
}
