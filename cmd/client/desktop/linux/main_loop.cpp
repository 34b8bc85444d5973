#include "cmd/client/desktop/linux/main_loop.h"

#include <memory>

#include "cmd/client/desktop/linux/glib_library.h"
#include "shell/mutex.h"

namespace vesk::client {

namespace {

struct MainJob {
  std::function<void()> fn;
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
};

// The loop owns one reference, the waiting caller the other: a caller that gives up leaves the
// job to finish (or be dropped) safely.
gboolean runJob(gpointer data) {
  auto& job = **static_cast<std::shared_ptr<MainJob>*>(data);
  job.fn();
  MutexLock lock(job.mu);
  job.done = true;
  job.cv.notifyAll();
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
  auto deadline = std::chrono::steady_clock::now() + bound;
  MutexLock lock(job->mu);
  while (!job->done)
    if (!job->cv.waitUntil(job->mu, deadline)) break;
  return job->done;
}

}  // namespace vesk::client
