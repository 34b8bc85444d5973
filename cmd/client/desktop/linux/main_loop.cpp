#include "cmd/client/desktop/linux/main_loop.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "cmd/client/desktop/linux/glib_library.h"

namespace vesk::client {

namespace {

struct MainJob {
  std::function<void()> fn;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// The loop owns one reference, the waiting caller the other: a caller that gives up leaves the
// job to finish (or be dropped) safely.
gboolean runJob(gpointer data) {
  auto& job = **static_cast<std::shared_ptr<MainJob>*>(data);
  job.fn();
  {
    std::lock_guard<std::mutex> lock(job.mu);
    job.done = true;
  }
  job.cv.notify_all();
  return G_SOURCE_REMOVE;
}

void dropJob(gpointer data) { delete static_cast<std::shared_ptr<MainJob>*>(data); }

}  // namespace

bool callOnMain(std::function<void()> fn, std::chrono::milliseconds bound) {
  const GioApi* g = loadGio().valueOr(nullptr);
  if (!g) return false;
  auto job = std::make_shared<MainJob>();
  job->fn = std::move(fn);
  // Always queued, never run in place: a caller may own the default context while gtk_main is
  // not running yet. A null context is the global default one, which gtk_main runs.
  GSource* source = g->g_idle_source_new();
  g->g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g->g_source_set_callback(source, runJob, new std::shared_ptr<MainJob>(job), dropJob);
  g->g_source_attach(source, nullptr);
  g->g_source_unref(source);
  std::unique_lock<std::mutex> lock(job->mu);
  return job->cv.wait_for(lock, bound, [&] { return job->done; });
}

}  // namespace vesk::client
