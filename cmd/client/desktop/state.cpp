#include "cmd/client/desktop/desktop.h"

namespace vesk::client {

std::atomic<bool> trayReady{false};
lockedText trayError;
lockedText uiURL;
std::atomic<std::uintptr_t> nativeHwnd{0};

std::string lockedText::get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return value_;
}

void lockedText::set(std::string value) {
  std::lock_guard<std::mutex> lock(mu_);
  value_ = std::move(value);
}

}  // namespace vesk::client
