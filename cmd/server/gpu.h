// The GPU object of "/api/server/gpus": from NVIDIA's management library when it loads and
// starts (nvml.h), otherwise from a run of nvidia-smi.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/server/gpu_info.h"
#include "cmd/server/nvml.h"
#include "shell/json.h"
#include "shell/os/subprocess.h"
#include "shell/request.h"

namespace vesk::server {

// The wire form: a record with its keys in field order.
Json gpuJson(const GpuInfo& g);

// Base-10 with an optional sign, clamped to the int64 limits; nothing when it is not such an integer.
std::optional<std::int64_t> parseGpuInt(std::string_view s);
// The same, 0 when it is not an integer.
std::int64_t parseLenientInt(std::string_view s);

// One row per line of at least six comma-separated fields, in output order, at most kMaxGpuRows.
std::vector<GpuInfo> parseGpuOutput(std::string_view out);

// A run past this bound is killed and counts as failed; a reading (or the library's start) that
// has not answered within it answers "available": false.
inline constexpr std::chrono::seconds kGpuToolBound{10};

// The GPU object: {"available", "gpus", "ok"}.
Json gpuObject(const GpuReading& reading);

// The reading of one tool run, and its GPU object.
GpuReading toolReadingOf(const Result<os::ProgramRun>& run);
Json gpuSummaryOf(const Result<os::ProgramRun>& run);

// One reading's answer, encoded once: every caller that shares the reading sends these bytes.
struct GpuAnswer {
  GpuReading reading;  // for the metrics, with what could not be read
  std::string body;    // the GPU object as writeJson writes it: compact JSON, then a line feed
  // The object without the line feed, to embed in a larger document (the report).
  std::string_view json() const { return std::string_view(body).substr(0, body.size() - 1); }
};
using GpuAnswerPtr = std::shared_ptr<const GpuAnswer>;
GpuAnswerPtr makeGpuAnswer(GpuReading reading);
// {"available":false,"gpus":[],"ok":true}, shared.
GpuAnswerPtr unavailableGpuAnswer();

// At most one reading runs, on a thread of its own. Callers that come while it runs share its
// answer, and wait for it until `bound` after it began; past that they, and every caller until
// it ends, get `late` at once. The next caller after it ends starts a fresh reading.
struct GpuFlight {
  std::mutex mu;
  std::shared_future<GpuAnswerPtr> current;  // valid while a reading runs
  std::chrono::steady_clock::time_point deadline;
  int joined = 0;  // callers that joined the current reading instead of starting one
  int late = 0;    // callers answered `late` because the reading outlived its bound
};
GpuAnswerPtr readShared(GpuFlight& flight, std::chrono::milliseconds bound, std::function<GpuAnswerPtr()> read,
                        const GpuAnswerPtr& late);

// Where the figures come from: the library once it has started, else the tool. A start that failed
// for a reason that may pass (a driver still loading, no descriptors left, a start that did not
// answer in time) is tried again in the background, at most once per `retryEvery` and never while
// another start is still running; an outcome is logged ("gpu source: …") unless it repeats the
// last one logged.
struct GpuStartOutcome {
  const NvmlApi* api = nullptr;  // set when the library started
  std::string reason;            // why not
  bool transient = false;        // worth another try later
};
class GpuSourcePicker {
 public:
  using clock = std::chrono::steady_clock;
  using Start = std::function<GpuStartOutcome()>;
  using Log = std::function<void(const std::string&)>;
  // start runs on a thread of its own, so that one that never answers holds no caller.
  GpuSourcePicker(Start start, Log log, std::chrono::milliseconds firstBound, clock::duration retryEvery,
                  std::function<clock::time_point()> now = clock::now);
  // The library to read from, or nullptr for the tool. The first call starts the library and
  // waits for it up to firstBound, as do the calls that come meanwhile; later calls never wait,
  // but may set off a retry.
  const NvmlApi* current();
  // The library when it has started, else nullptr; never starts or retries anything.
  const NvmlApi* started() const;
  // Starts set off so far, and whether one is still running.
  int starts() const;
  bool starting() const;

 private:
  struct State;
  static void launch(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;  // shared with the start threads, which may outlive the picker
};

// Reads the figures; requests arriving during a reading share its answer. The source is chosen
// at the first call and logged: the library, unless VESK_GPU_SOURCE is "nvidia-smi" or the
// library cannot be loaded, started or count its devices; then the tool (and the library is
// tried again later when the reason may pass).
GpuAnswerPtr gpuSummaryEncoded();

// A reading for the history's sampler (history.h), shared with the requests' as theirs are, and
// only while the library, started by a request, is the source: it never starts the library nor
// runs the tool. Every reading, a request's or this one, is kept in the history's current slot.
void readGpusInBackground();

// gpuSummaryEncoded()'s answer where the GPU object is wanted as a Json value (the report), and
// to the metrics with what could not be read (gpu_metrics.h).
struct GpuSummaryAnswer {
  GpuAnswerPtr answer;
  operator Json() const { return gpuObject(answer->reading); }
};
GpuSummaryAnswer gpuSummary();

// The "/api/server/gpus" answer, sent from the reading's shared bytes.
void writeGpus(Response& res);

}  // namespace vesk::server
