/*
 * Keeps host and GPU figures in rings indexed by time slot and renders them as one JSON document.
 * A detached thread samples the host once per slot and asks for a GPU reading. A writer first
 * claims the slot's ring position, which wipes what another slot left there, then stores its
 * figures and bumps the version. answer() rebuilds the text when the version or the slot has moved
 * on, and otherwise hands out the same string. The mutex guards the rings and the kept text.
 */
#include "cmd/server/history.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>

#include "cmd/server/hostinfo.h"
#include "shell/answers.h"
#include "shell/log.h"
#include "shell/os/paths.h"

namespace vesk::server {

namespace {

using std::chrono::system_clock;
constexpr std::chrono::seconds kStep{kHistoryStepSeconds};

// C++ division truncates toward zero, so a negative inexact quotient is lowered by one: -7 / 5 is
// -1 and becomes -2, while 7 / 5 stays 1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::size_t positionOf(std::int64_t slot) {
  const auto n = static_cast<std::int64_t>(kHistorySlots);
  // Adding n keeps a negative slot in range: slot -1 gives (-1 + 720) % 720 = 719. Slots 720 apart
  // share a position.
  return static_cast<std::size_t>(((slot % n) + n) % n);
}

// Into the stored range, above the gap marker.
std::int32_t stored32(std::int64_t v) {
  // Clamping before the cast keeps 3000000000 as 2147483647 instead of letting it wrap to a
  // negative figure.
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min() + 1, std::numeric_limits<std::int32_t>::max()));
}
std::int64_t stored64(std::int64_t v) { return std::max(v, std::numeric_limits<std::int64_t>::min() + 1); }

void appendInt(std::string& out, std::int64_t v) {
  // The longest value, the int64 minimum, takes 20 characters, so to_chars cannot run out of room
  // and its error code needs no check.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// A series as a JSON array of integers, "null" for a gap or a slot the ring does not hold.
template <class Value>
void appendSeries(std::string& out, std::int64_t start, std::int64_t end, const std::int64_t* held, Value gap,
                  auto valueAt) {
  out.push_back('[');
  for (std::int64_t slot = start; slot <= end; ++slot) {
    if (slot > start) out.push_back(',');
    const std::size_t p = positionOf(slot);
    // A slot that nothing was recorded in leaves older figures at its position; without this
    // comparison they would be sent as if they were new.
    const Value v = held[p] == slot ? valueAt(p) : gap;
    if (v == gap) out += "null";
    else appendInt(out, v);
  }
  out.push_back(']');
}

void appendOptional(std::string& out, const std::optional<std::int64_t>& v) {
  if (v) appendInt(out, *v);
  else out += "null";
}

}  // namespace

HostSample readHostSample() {
  HostSample s;
  const MemoryFigures mem = memoryQuery();
  // Both zero when the query failed; the summary's figures: whole MiB, used = total - available.
  if (mem.totalPhys > 0) {
    const std::uint64_t totalMb = mem.totalPhys >> 20;
    // Capping the available bytes at the total keeps the unsigned subtraction below from wrapping.
    const std::uint64_t availMb = std::min(mem.availPhys, mem.totalPhys) >> 20;
    s.memTotalMb = static_cast<std::int64_t>(totalMb);
    s.memUsedMb = static_cast<std::int64_t>(totalMb - availMb);
  }
  if (std::optional<std::uint64_t> free = diskFreeBytes(os::workingDir()))
    s.diskFreeMb = static_cast<std::int64_t>(*free >> 20);
  return s;
}

ServerHistory::ServerHistory(clock now) : now_(std::move(now)) {
  firstSlot_ = currentSlot();
  held_.fill(kGap64);
  memUsed_.fill(kGap);
  diskFree_.fill(kGap64);
  gpus_.reserve(kMaxGpuRows);
}

std::int64_t ServerHistory::currentSlot() const {
  const auto secs = std::chrono::floor<std::chrono::seconds>(now_().time_since_epoch()).count();
  return floorDiv(secs, kHistoryStepSeconds);
}

system_clock::duration ServerHistory::untilNextSlot() const {
  const system_clock::duration since = now_().time_since_epoch();
  const std::chrono::seconds slotBegins{
      floorDiv(std::chrono::floor<std::chrono::seconds>(since).count(), kHistoryStepSeconds) * kHistoryStepSeconds};
  // At 12.3 s the slot began at 10 s, so 10 + 5 - 12.3 = 2.7 s are left. The result is above zero
  // and at most one whole step.
  return slotBegins + kStep - since;
}

std::size_t ServerHistory::claim(std::int64_t slot) {
  const std::size_t p = positionOf(slot);
  // Whichever of the host and GPU samples comes first in a slot clears the position for both; the
  // second finds its slot held and leaves the other's figures alone.
  if (held_[p] != slot) {
    held_[p] = slot;
    memUsed_[p] = kGap;
    diskFree_[p] = kGap64;
    for (GpuSeries& g : gpus_) (*g.points)[p] = {};
  }
  return p;
}

ServerHistory::GpuSeries* ServerHistory::seriesOf(std::int64_t index, std::int64_t slot) {
  for (GpuSeries& g : gpus_)
    if (g.index == index) return &g;
  GpuSeries* series = nullptr;
  if (gpus_.size() < kMaxGpuRows) {
    series = &gpus_.emplace_back();
    series->points = std::make_unique<std::array<GpuPoint, kHistorySlots>>();
  } else {
    // A GPU no slot of the last hour lists gives its place up.
    for (GpuSeries& g : gpus_)
      if (g.lastSlot <= slot - static_cast<std::int64_t>(kHistorySlots)) {
        // At slot 1000 the window starts at 281, so a series last listed in slot 280 or earlier
        // may be taken.
        series = &g;
        break;
      }
    if (!series) return nullptr;
    // The memory size must be reset here: recordGpus sets it only when it was read, so the former
    // GPU's size could otherwise be shown for the new one.
    series->points->fill({});
    series->name.clear();
    series->memoryMb.reset();
  }
  series->index = index;
  return series;
}

void ServerHistory::recordHost(const HostSample& sample) {
  const std::int64_t slot = currentSlot();
  std::lock_guard<std::mutex> lock(mu_);
  const std::size_t p = claim(slot);
  memUsed_[p] = sample.memUsedMb ? stored32(*sample.memUsedMb) : kGap;
  diskFree_[p] = sample.diskFreeMb ? stored64(*sample.diskFreeMb) : kGap64;
  // The total is sent as one number, not a series, so a failed query leaves the last known value
  // standing.
  if (sample.memTotalMb) memTotal_ = sample.memTotalMb;
  ++version_;
}

void ServerHistory::recordGpus(const GpuReading& reading) {
  const std::int64_t slot = currentSlot();
  std::lock_guard<std::mutex> lock(mu_);
  const std::size_t p = claim(slot);
  // The slot shows this reading alone: what an earlier one in it found goes.
  for (GpuSeries& g : gpus_) (*g.points)[p] = {};
  // A failed reading still counts as a sample: the slot stays claimed with GPU gaps and the
  // version moves on.
  if (reading.available) {
    for (const GpuInfo& row : reading.rows) {
      GpuSeries* g = seriesOf(row.index, slot);
      // With every place taken by a GPU still in the window, the row is dropped.
      if (!g) continue;
      g->name = row.name;
      if (!(row.unread & kUnreadMemory)) g->memoryMb = row.memory;
      g->lastSlot = slot;
      GpuPoint& point = (*g->points)[p];
      point.util = row.unread & kUnreadUtil ? kGap : stored32(row.util);
      point.used = row.unread & kUnreadUsed ? kGap : stored32(row.used);
      point.temp = row.unread & kUnreadTemp ? kGap : stored32(row.temp);
    }
  }
  ++version_;
}

void ServerHistory::build(std::string& out, std::int64_t now) {
  // Slots before the first are not sent; a clock set back before it sends the current slot alone.
  std::int64_t start = std::max(firstSlot_, now - static_cast<std::int64_t>(kHistorySlots) + 1);
  if (start > now) start = now;
  std::vector<const GpuSeries*> shown;
  for (const GpuSeries& g : gpus_)
    if (g.lastSlot >= start) shown.push_back(&g);
  // gpus_ is in order of arrival, and a series taken over can break even that, so the output is
  // sorted by index.
  std::sort(shown.begin(), shown.end(), [](const GpuSeries* a, const GpuSeries* b) { return a->index < b->index; });

  const std::int64_t* held = held_.data();
  // Both ends count: a first slot of 1000 gives 4 slots at 1003, and at 2000 the window starts at
  // 1281 with the full 720.
  const std::size_t slots = static_cast<std::size_t>(now - start + 1);
  // An estimate to save regrowth, not a limit.
  out.reserve(128 + slots * 16 + shown.size() * (128 + slots * 12));
  // Keys in writeJson's ascending order, at every level.
  out += "{\"gpus\":[";
  for (const GpuSeries* g : shown) {
    if (g != shown.front()) out.push_back(',');
    const auto& points = *g->points;
    out += "{\"index\":";
    appendInt(out, g->index);
    out += ",\"memory_mb\":";
    appendOptional(out, g->memoryMb);
    out += ",\"name\":";
    appendJsonString(out, g->name);
    out += ",\"temp\":";
    appendSeries(out, start, now, held, kGap, [&](std::size_t p) { return points[p].temp; });
    out += ",\"used_mb\":";
    appendSeries(out, start, now, held, kGap, [&](std::size_t p) { return points[p].used; });
    out += ",\"util\":";
    appendSeries(out, start, now, held, kGap, [&](std::size_t p) { return points[p].util; });
    out.push_back('}');
  }
  out += "],\"host\":{\"disk_free_mb\":";
  appendSeries(out, start, now, held, kGap64, [&](std::size_t p) { return diskFree_[p]; });
  out += ",\"mem_total_mb\":";
  appendOptional(out, memTotal_);
  out += ",\"mem_used_mb\":";
  appendSeries(out, start, now, held, kGap, [&](std::size_t p) { return memUsed_[p]; });
  out += "},\"ok\":true,\"start\":";
  // Sent in Unix seconds, so entry i of a series belongs to start + i * step.
  appendInt(out, start * kHistoryStepSeconds);
  out += ",\"step\":";
  appendInt(out, kHistoryStepSeconds);
  out += "}\n";
}

std::shared_ptr<const std::string> ServerHistory::answer() {
  const std::int64_t now = currentSlot();
  std::lock_guard<std::mutex> lock(mu_);
  if (keptSlot_ != now || keptVersion_ != version_) {
    // A new string each time, because earlier callers may still hold the previous one.
    auto body = std::make_shared<std::string>();
    build(*body, now);
    kept_ = std::move(body);
    // The marks are set after the build, so answerReady turns true for the new text only once it
    // is in place.
    keptVersion_ = version_.load();
    keptSlot_ = now;
  }
  return kept_;
}

// Only a hint: a sample or slot boundary just after it can still make answer() build.
bool ServerHistory::answerReady() const { return keptSlot_ == currentSlot() && keptVersion_ == version_; }

ServerHistory& theServerHistory() {
  // Never destroyed: the sampler and the GPU readings may still write to it as the process ends.
  static auto* history = new ServerHistory;
  return *history;
}

void startHistorySampler(ServerHistory& history) {
  try {
    std::thread([&history] {
      std::int64_t last = 0;
      bool first = true;
      for (;;) {
        // A wake a little early on the wall clock finds the slot already sampled and sleeps on.
        const std::int64_t slot = history.currentSlot();
        // The flag is needed because 0 is itself a possible slot. Comparing with != also samples
        // again after the clock is set back.
        if (first || slot != last) {
          first = false;
          last = slot;
          history.recordHost(readHostSample());
          readGpusInBackground();
        }
        // The extra 10 ms aims the wake just past the boundary.
        std::this_thread::sleep_for(history.untilNextSlot() + std::chrono::milliseconds(10));
      }
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws when no thread can be started; caught here, that costs the samples, not
    // the server.
    logf("history: no thread for the sampler: %v", e.what());
  }
}

void handleHistory(ServerHistory& history, const Request&, Response& res) {
  writeSharedJson(res, history.answer());
}

}  // namespace vesk::server
