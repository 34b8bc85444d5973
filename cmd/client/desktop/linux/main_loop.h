// The native GTK window as the rest of the client sees it from other threads: its handle, whether
// it still exists, and a way to run window operations on the GTK main loop and wait for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace vesk::client {

// Set by the native window once it exists; marked gone on its "destroy".
void publishMainWindow(std::uintptr_t window);
void mainWindowDestroyed();
// True while `window` is the native window and it has not been destroyed.
bool mainWindowAlive(std::uintptr_t window);

// Runs `fn` on the GTK main context (the main thread's loop) and waits for it, at most `bound`
// (the loop may be gone). False when it did not run in time or GLib is not loaded.
bool callOnMain(std::function<void()> fn, std::chrono::milliseconds bound = std::chrono::seconds(2));

}  // namespace vesk::client
