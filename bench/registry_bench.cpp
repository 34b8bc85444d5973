// The presence registry through its routes: listing a large table (answer encoded) and the
// create and heartbeat throughput, alone and from several threads at once.
#include <benchmark/benchmark.h>

#include <string>

#include "cmd/server/gpu_system.h"
#include "cmd/server/routes.h"
#include "cmd/server/server_parts.h"

using namespace vesk;
using namespace vesk::server;

namespace {

constexpr int kTable = 100000;

// One registry shared by every benchmark thread, filled once.
struct Fixture {
  ServerParts parts{systemGpuSources()};
  Router router;
  Fixture() {
    registerAPI(router, parts);
    for (int i = 0; i < kTable; ++i)
      (void)parts.presence.create(
          {"client-2025-03-01-" + std::to_string(i), "workstation-" + std::to_string(i), "vesk-client"});
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

Request request(std::string method, std::string path, std::string body = "") {
  Request req;
  req.method = std::move(method);
  req.target = path;
  req.path = std::move(path);
  req.body = std::move(body);
  return req;
}

// The list answer is kept until the table changes. With clients heartbeating every 5 s a large
// table changes all the time, so the figure that counts is the list right after a change (a
// heartbeat, timed with it); an unchanged table is measured beside it.
void listAfter(benchmark::State& st, bool change) {
  Fixture& f = fixture();
  Request req = request("GET", "/api/presence/sessions");
  size_t bytes = 0;
  int i = 0;
  for (auto _ : st) {
    if (change) f.parts.presence.heartbeat("client-2025-03-01-" + std::to_string(i++ % kTable));
    Response res;
    f.router.serve(req, res);
    bytes = res.staticBody.size();
    benchmark::DoNotOptimize(res.staticBody.data());
  }
  st.counters["answer_bytes"] = static_cast<double>(bytes);
}
void BM_List100k(benchmark::State& st) { listAfter(st, true); }
void BM_List100kUnchanged(benchmark::State& st) { listAfter(st, false); }
BENCHMARK(BM_List100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List100kUnchanged)->Unit(benchmark::kMillisecond);

void BM_Create(benchmark::State& st) {
  Fixture& f = fixture();
  std::string prefix = "bench-" + std::to_string(st.thread_index()) + "-";
  int i = 0;
  for (auto _ : st) {
    // Cycle over a bounded id set so the table does not grow without end.
    Request req = request("POST", "/api/presence/sessions",
                          R"({"id":")" + prefix + std::to_string(i++ % 1000) + R"(","name":"host","kind":"vesk-client"})");
    Response res;
    f.router.serve(req, res);
    benchmark::DoNotOptimize(res.body.data());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Create)->ThreadRange(1, 4)->UseRealTime();

void BM_Heartbeat(benchmark::State& st) {
  Fixture& f = fixture();
  int i = st.thread_index() * 7919;
  for (auto _ : st) {
    Request req = request("POST", "/api/presence/sessions/client-2025-03-01-" + std::to_string(i++ % kTable) + "/heartbeat");
    Response res;
    f.router.serve(req, res);
    benchmark::DoNotOptimize(res.body.data());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Heartbeat)->ThreadRange(1, 4)->UseRealTime();

}  // namespace
