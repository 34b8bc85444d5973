#include "shell/deadline.h"

#include <system_error>
#include <thread>

namespace vesk {

Status runDetached(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    return failure(e.what());
  }
  return {};
}

}  // namespace vesk
