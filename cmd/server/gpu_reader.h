// The GPU figures as the routes, the report, the metrics and the history read them: one reading
// at a time, from the source the picker chose, shared by the requests that come meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "cmd/server/gpu_answer.h"
#include "cmd/server/gpu_source.h"
#include "shell/os/subprocess.h"
#include "shell/result.h"
#include "shell/single_flight.h"

namespace vesk::server {

// A tool run past this bound is stopped and counts as failed; a reading (or the library's first
// start) that has not answered within it answers "available": false.
inline constexpr std::chrono::seconds kGpuBound{10};

// What the reader reads through: the machine's own (gpu_system.h), or the tests' stand-ins.
struct GpuSources {
  // Loads and starts the management library, or says why not and whether that may pass.
  std::function<GpuStartOutcome()> startLibrary;
  // One run of the tool, bounded.
  std::function<Result<os::ProgramRun>()> runTool;
  // Where the "gpu source: …" lines go.
  std::function<void(const std::string&)> log;
  std::chrono::milliseconds bound = kGpuBound;
  std::chrono::steady_clock::duration retryEvery = std::chrono::minutes(1);
  Spawn spawn = runDetached;
};

class GpuReader {
 public:
  // onReading is told of every reading, a request's or the background's (the history keeps them);
  // whatever it refers to must outlive every reading, which may end after the reader is gone.
  explicit GpuReader(GpuSources sources, std::function<void(const GpuReading&)> onReading = {});

  // Reads the figures; requests arriving during a reading share its answer, and one that hangs
  // answers its callers "available": false at the bound, and later requests at once, until it
  // ends. The source is chosen at the first call: the library, unless it cannot be loaded,
  // started or count its devices; then the tool (and the library is tried again later when the
  // reason may pass).
  GpuAnswerPtr read();
  // A reading for the history's sampler, shared with the requests' as theirs are, and only while
  // the library, started by a request, is the source: it never starts the library nor runs the tool.
  void readInBackground();

 private:
  GpuAnswerPtr readFrom(const NvmlApi* nvml);

  std::function<Result<os::ProgramRun>()> runTool_;
  std::function<void(const GpuReading&)> onReading_;
  GpuSourcePicker picker_;
  SingleFlight<GpuAnswer> flight_;
};

}  // namespace vesk::server
