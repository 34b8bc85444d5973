// The status report behind "/api/server/report": generated_at, gpus, host, ok and sessions in one
// document, gathered one after the other and encoded straight from the records' pieces.
#pragma once

#include <memory>
#include <string>

#include "cmd/server/gpu_reader.h"
#include "cmd/server/host.h"
#include "cmd/server/presence.h"
#include "shell/single_flight.h"

namespace vesk::server {

class Report {
 public:
  Report(Presence& presence, const Host& host, GpuReader& gpus) : presence_(presence), host_(host), gpus_(gpus) {}

  // Shared while the table's version and its whole-second generated_at stay the same, and by
  // every request that arrives during its build: the host and GPU figures are read once for them all.
  std::shared_ptr<const std::string> answer();

 private:
  Presence& presence_;
  const Host& host_;
  GpuReader& gpus_;
  SingleFlight<std::string> answer_{{.joinBuild = true, .recycle = true}};
};

}  // namespace vesk::server
