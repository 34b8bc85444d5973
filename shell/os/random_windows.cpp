#include <windows.h>
#include <bcrypt.h>

#include <string>

#include "shell/os/random.h"

namespace vesk::os {

Status randomBytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    NTSTATUS status = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return failure("BCryptGenRandom: status " + std::to_string(static_cast<unsigned long>(status)));
    p += chunk;
    size -= chunk;
  }
  return {};
}

}  // namespace vesk::os
