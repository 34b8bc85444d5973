/*
 * Keeps recent host and GPU samples in rings and renders them as JSON. The rings share one
 * position per slot, and held_ tells which slot a position stands for, so a writer must claim the
 * slot before storing figures. Both record methods do so under mu_ and then bump version_, which
 * makes the kept answer stale. answer() stamps its result with version and slot, so a new sample
 * or the passing of a slot leads to a rebuild.
 */
#include "cmd/server/history.h"

#include <algorithm>

#include "shell/json_writer.h"

namespace vesk::server {

namespace {

using std::chrono::system_clock;
constexpr std::chrono::seconds kStep{kHistoryStepSeconds};

// Division truncates towards zero, so one is taken off when there is a remainder and the signs
// differ: -7 / 5 gives -1, floored to -2.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The second modulo brings negative slots into range: slot -1 leaves -1 after the first and lands
// on position 719.
std::size_t positionOf(std::int64_t slot) {
  const auto n = static_cast<std::int64_t>(kHistorySlots);
  return static_cast<std::size_t>(((slot % n) + n) % n);
}

// Into the stored range, above the gap marker.
std::int32_t stored32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min() + 1, std::numeric_limits<std::int32_t>::max()));
}
std::int64_t stored64(std::int64_t v) { return std::max(v, std::numeric_limits<std::int64_t>::min() + 1); }

// A series as a JSON array of integers, null for a gap or a slot the ring does not hold.
template <class Value>
void writeSeries(JsonWriter& w, std::int64_t start, std::int64_t end, const std::int64_t* held, Value gap,
                 auto valueAt) {
  w.beginArray();
  for (std::int64_t slot = start; slot <= end; ++slot) {
    const std::size_t p = positionOf(slot);
    // A position that was never written or now holds another slot fails this test, so its figures
    // cannot appear under the wrong time.
    const Value v = held[p] == slot ? valueAt(p) : gap;
    if (v == gap) w.null();
    else w.value(static_cast<std::int64_t>(v));
  }
  w.endArray();
}

void writeOptional(JsonWriter& w, const std::optional<std::int64_t>& v) {
  if (v) w.value(*v);
  else w.null();
}

}  // namespace

// firstSlot_ is set through currentSlot(), which calls now_, so now_ must stay declared before it.
ServerHistory::ServerHistory(Clock now) : now_(std::move(now)), firstSlot_(currentSlot()) {
  MutexLock lock(mu_);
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
  // At 12.3 s past the epoch the slot began at 10 s, so 10 + 5 - 12.3 leaves 2.7 s; the result
  // stays above zero.
  return slotBegins + kStep - since;
}

std::size_t ServerHistory::claim(std::int64_t slot) {
  const std::size_t p = positionOf(slot);
  // A new slot clears the host figures and every GPU's point together, so whichever kind of sample
  // is missing shows as a gap. A slot already claimed keeps its figures, which lets host and GPU
  // samples share it.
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
        // At slot 1000 this takes the first series last listed in slot 280 or earlier, just
        // outside the window that starts at 281.
        series = &g;
        break;
      }
    if (!series) return nullptr;
    // The new index must not inherit the former GPU's points, name or memory size.
    series->points->fill({});
    series->name.clear();
    series->memoryMb.reset();
  }
  series->index = index;
  return series;
}

void ServerHistory::recordHost(const HostSample& sample) {
  const std::int64_t slot = currentSlot();
  MutexLock lock(mu_);
  const std::size_t p = claim(slot);
  memUsed_[p] = sample.memUsedMb ? stored32(*sample.memUsedMb) : kGap;
  diskFree_[p] = sample.diskFreeMb ? stored64(*sample.diskFreeMb) : kGap64;
  // A failed memory query keeps the last known total, though the used figure becomes a gap.
  if (sample.memTotalMb) memTotal_ = sample.memTotalMb;
  ++version_;
}

void ServerHistory::recordGpus(const GpuReading& reading) {
  const std::int64_t slot = currentSlot();
  MutexLock lock(mu_);
  const std::size_t p = claim(slot);
  // The slot shows this reading alone: what an earlier one in it found goes.
  for (GpuSeries& g : gpus_) (*g.points)[p] = {};
  if (reading.available) {
    for (const GpuInfo& row : reading.rows) {
      GpuSeries* g = seriesOf(row.index, slot);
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
  // Bumped for a failed reading too, because the gaps it leaves change the answer.
  ++version_;
}

void ServerHistory::build(std::string& out, std::int64_t now) {
  // Slots before the first are not sent; a clock set back before it sends the current slot alone.
  std::int64_t start = std::max(firstSlot_, now - static_cast<std::int64_t>(kHistorySlots) + 1);
  if (start > now) start = now;
  std::vector<const GpuSeries*> shown;
  for (const GpuSeries& g : gpus_)
    if (g.lastSlot >= start) shown.push_back(&g);
  std::sort(shown.begin(), shown.end(), [](const GpuSeries* a, const GpuSeries* b) { return a->index < b->index; });

  // The series are read through plain views: the lambdas below run with mu_ held, where the
  // analysis cannot see it.
  const std::int64_t* held = held_.data();
  const std::int64_t* diskFree = diskFree_.data();
  const std::int32_t* memUsed = memUsed_.data();
  const std::size_t slots = static_cast<std::size_t>(now - start + 1);
  out.reserve(128 + slots * 16 + shown.size() * (128 + slots * 12));
  JsonWriter w(out);
  w.beginMap().key("gpus").beginArray();
  for (const GpuSeries* g : shown) {
    const auto& points = *g->points;
    w.beginMap().member("index", g->index).key("memory_mb");
    writeOptional(w, g->memoryMb);
    w.member("name", g->name).key("temp");
    writeSeries(w, start, now, held, kGap, [&](std::size_t p) { return points[p].temp; });
    w.key("used_mb");
    writeSeries(w, start, now, held, kGap, [&](std::size_t p) { return points[p].used; });
    w.key("util");
    writeSeries(w, start, now, held, kGap, [&](std::size_t p) { return points[p].util; });
    w.endObject();
  }
  w.endArray().key("host").beginMap().key("disk_free_mb");
  writeSeries(w, start, now, held, kGap64, [&](std::size_t p) { return diskFree[p]; });
  w.key("mem_total_mb");
  writeOptional(w, memTotal_);
  w.key("mem_used_mb");
  writeSeries(w, start, now, held, kGap, [&](std::size_t p) { return memUsed[p]; });
  // The start goes out in Unix seconds, so element i of each series stands for start + i * step:
  // slot 1000 is sent as 5000.
  w.endObject().member("ok", true).member("start", start * kHistoryStepSeconds).member("step", kHistoryStepSeconds);
  w.endObject();
  out.push_back('\n');
}

std::shared_ptr<const std::string> ServerHistory::answer() {
  const FlightStamp want{version_.load(), currentSlot()};
  auto got = answer_.get(want, [this, want](std::string& out) {
    MutexLock lock(mu_);
    // Read again under mu_, where no sample can bump it, so the stamp names exactly the data being
    // built even when samples arrived after want was taken.
    const FlightStamp shows{version_.load(), want.period};
    build(out, shows.period);
    return shows;
  });
  // Built on this thread, the answer fails only by an exception, which goes on to the caller.
  return std::move(got).value();
}

bool ServerHistory::answerReady() const { return answer_.ready({version_.load(), currentSlot()}); }

}  // namespace vesk::server
