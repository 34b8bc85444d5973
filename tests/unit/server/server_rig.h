// What the server's unit tests share: the server's parts over stand-in GPU sources (no test reads
// the machine's GPUs), their routes, the ring read back, and clocks the tests move by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cmd/server/gpu_tool.h"
#include "cmd/server/routes.h"
#include "cmd/server/server_parts.h"
#include "shell/json.h"
#include "shell/router.h"

namespace vesk::server::rig {

// GPU sources with no library and a tool that is not there, as on a machine without NVIDIA's
// driver; toolRuns counts the tool's runs.
inline GpuSources noGpus(std::shared_ptr<std::atomic<int>> toolRuns = nullptr) {
  GpuSources s;
  s.startLibrary = [] { return GpuStartOutcome{nullptr, "no library in the tests", false}; };
  s.runTool = [toolRuns]() -> Result<os::ProgramRun> {
    if (toolRuns) ++*toolRuns;
    return os::runFailure(os::RunFault::notFound, kGpuTool, kGpuBound);
  };
  s.log = [](const std::string&) {};
  return s;
}

// A steady clock and a wall-clock stamp the test moves by hand.
struct ManualClock {
  SteadyClock::time_point now = SteadyClock::time_point{} + std::chrono::hours(1000);
  std::string stamp = "2025-03-01T14:05:09+08:00";
  PresenceOptions options(PresenceOptions base = {}) {
    base.clock = [this] { return now; };
    base.stamp = [this] { return stamp; };
    return base;
  }
};

// The parts and their API routes.
struct ServerRig {
  explicit ServerRig(PresenceOptions presence = {}, GpuSources gpus = noGpus()) : parts(std::move(gpus), std::move(presence)) {
    registerAPI(router, parts);
  }
  ServerParts parts;
  Router router;
};

// The ring's lines, oldest first, as its answer carries them.
inline std::vector<std::string> ringLines(LogRing& ring) {
  std::vector<std::string> out;
  auto parsed = decodeFirstJson(*ring.answer());
  if (!parsed) return out;
  for (const Json& line : parsed->find("lines")->items()) out.push_back(line.str());
  return out;
}

// The ring's lines without their "hh:mm:ss " stamps.
inline std::vector<std::string> ringMessages(LogRing& ring) {
  std::vector<std::string> out;
  for (const auto& line : ringLines(ring)) out.push_back(line.substr(9));
  return out;
}

// The whole list's records as the answer carries them, by id.
inline std::vector<Json> listedSessions(Presence& presence) {
  auto parsed = decodeFirstJson(*presence.listAnswer());
  if (!parsed) return {};
  return parsed->find("sessions")->items();
}

inline bool holds(Presence& presence, const std::string& id) {
  for (const Json& s : listedSessions(presence))
    if (s.stringMember("id") == id) return true;
  return false;
}

inline std::string nameOf(Presence& presence, const std::string& id) {
  for (const Json& s : listedSessions(presence))
    if (s.stringMember("id") == id) return s.stringMember("name");
  return "(absent)";
}

}  // namespace vesk::server::rig
