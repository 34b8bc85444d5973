// The client's window on Linux as the desktop keeps it: in a window host process of its own
// (window_host.h), opened at each show and ended at each hide, with the next host standing by.
// The client itself never loads GTK or WebKit. The window's start-up and life are one stage, and
// each host's progress and process one stage each.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cmd/client/desktop/desktop.h"
#include "shell/mutex.h"
#include "shell/result.h"

namespace vesk::client {

// One window host process and the client's end of its link (hosted_window.cpp).
struct WindowProcess;

// The Desktop's window operations (desktop.h says what each does), for LinuxDesktop.
class HostedWindow {
 public:
  bool engineAvailable() EXCLUDES(mu_);
  Result<std::string> prepare(const WindowOptions& options, DesktopEvents& events) EXCLUDES(showMu_, mu_);
  void navigate(const std::string& address) EXCLUDES(mu_);
  void run() EXCLUDES(mu_);
  bool visible() EXCLUDES(mu_);
  bool hide() EXCLUDES(showMu_, mu_);
  Result<bool> show() EXCLUDES(showMu_, mu_);

 private:
  // The window, in the order it goes; failed ends the start-up early.
  enum class Stage {
    none,    // nothing asked yet
    probed,  // the web engine can run here
    making,  // prepare at work
    made,    // a host shows the window, or stands by for the next show
    over,    // destroyed, or closed with nothing to hide it to: run returns
    failed,  // no engine, or the window could not be made
  };

  bool showingLocked() REQUIRES(mu_);
  bool windowLivesLocked() REQUIRES(mu_);
  void overLocked() REQUIRES(mu_);
  bool waitReapedLocked(const WindowProcess& host, std::chrono::steady_clock::duration bound) REQUIRES(mu_);
  Status standByLocked() REQUIRES(mu_);
  Status showLocked() REQUIRES(mu_);
  Result<std::shared_ptr<WindowProcess>> spawnLocked() REQUIRES(mu_);
  void stopLocked(WindowProcess& host) REQUIRES(mu_);
  void endLocked(std::shared_ptr<WindowProcess> host) REQUIRES(mu_);
  void closed(const std::shared_ptr<WindowProcess>& host) EXCLUDES(mu_);
  void readHost(std::shared_ptr<WindowProcess> host) EXCLUDES(mu_);

  Mutex showMu_;  // one start-up, show or hide at a time; taken before mu_
  Mutex mu_;
  CondVar cv_;
  Stage stage_ GUARDED_BY(mu_) = Stage::none;
  DesktopEvents* events_ GUARDED_BY(mu_) = nullptr;
  std::string dataFolder_ GUARDED_BY(mu_);
  std::string address_ GUARDED_BY(mu_);         // "" until navigate
  bool pageGiven_ GUARDED_BY(mu_) = false;      // a host has been given the page before
  std::shared_ptr<WindowProcess> host_ GUARDED_BY(mu_);  // the latest host, reaped or not
};

}  // namespace vesk::client
