#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "shell/os/random.h"

namespace vesk::os {

Status randomBytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(std::string("getrandom: ") + std::strerror(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace vesk::os
