// Bytes from the operating system's random source (getrandom; BCryptGenRandom), for what must not
// be guessed or repeated by another process: session ids and secrets.
#pragma once

#include <cstddef>

#include "shell/result.h"

namespace vesk::os {

// Fills `out` with `size` random bytes; fails only when the system has no source to give.
Status randomBytes(void* out, std::size_t size);

}  // namespace vesk::os
