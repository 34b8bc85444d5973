// Running work on the GTK main loop (the main thread's) from another thread, and waiting for it.
#pragma once

#include <chrono>
#include <functional>

namespace vesk::client {

// Runs `fn` on the GTK main context (the main thread's loop) and waits for it, at most `bound`
// (the loop may be gone). False when it did not run in time or GLib is not loaded.
bool callOnMain(std::function<void()> fn, std::chrono::milliseconds bound = std::chrono::seconds(2));

}  // namespace vesk::client
