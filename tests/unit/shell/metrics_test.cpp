// The Prometheus text writer, the answer counter and the process figures.
#include <gtest/gtest.h>

#include "shell/metrics.h"
#include "shell/os/own_usage.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::fixtures;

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

// A label set is refused whenever the line it would write is already there, however it was given.
TEST(MetricsText, RepeatedLabelSetsAreRefusedAmongMany) {
  struct Case {
    const char* name;
    std::vector<MetricLabel> first, again;
  } cases[] = {
      {"the same", {{"index", "7"}, {"name", "A"}}, {{"index", "7"}, {"name", "A"}}},
      {"another order", {{"index", "7"}, {"name", "A"}}, {{"name", "A"}, {"index", "7"}}},
      // Both values write as U+FFFD, so both lines would read the same.
      {"invalid UTF-8 alike once written", {{"name", "a\x80"}}, {{"name", "a\x81"}}},
      {"no labels", {}, {}},
  };
  for (const auto& c : cases) {
    MetricsWriter w;
    ASSERT_TRUE(w.family("g", MetricType::Gauge, "G."));
    // Among thousands of other sets, the check still finds the one repeated.
    for (int i = 0; i < 5000; ++i) {
      std::string index = "other" + std::to_string(i);
      ASSERT_TRUE(w.sample("g", i, {{"index", index}, {"name", "A"}}));
    }
    EXPECT_TRUE(w.sample("g", 1, c.first)) << c.name;
    EXPECT_FALSE(w.sample("g", 2, c.again)) << c.name;
    EXPECT_EQ(samplesOf(w.text(), "g").size(), 5001u) << c.name;
  }
  // Sets that differ only where escaping would have merged them naively stay apart.
  MetricsWriter w;
  ASSERT_TRUE(w.family("g", MetricType::Gauge, "G."));
  for (const char* v : {"a\nb", "a\\nb", "a\"b", "a\\\"b", "a,b", "a"}) EXPECT_TRUE(w.sample("g", 1, {{"x", v}})) << v;
  EXPECT_TRUE(w.sample("g", 1, {{"x", "a"}, {"y", "b"}}));
  EXPECT_TRUE(w.sample("g", 1, {{"x", "a,y=\"b"}}));
  EXPECT_EQ(samplesOf(w.text(), "g").size(), 8u);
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

  // The exposition shows the counts given, by code in ascending order, codes never seen left out.
  counts.count(418);
  counts.count(203);
  MetricsWriter w;
  writeAnswerCounts(w, counts);
  EXPECT_EQ(samplesOf(w.text(), "vesk_http_requests_total"),
            (std::vector<std::string>{"{code=\"100\"} 1", "{code=\"200\"} 2", "{code=\"203\"} 1", "{code=\"404\"} 1",
                                      "{code=\"418\"} 1", "{code=\"599\"} 1"}));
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
