// normalizeServer over any typed text: a base address with a scheme and no trailing slash.
#include <string>

#include "cmd/client/server_link.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string typed(reinterpret_cast<const char*>(data), size);
  std::string base = vesk::client::normalizeServer(typed);
  FUZZ_CHECK(base.rfind("http:", 0) == 0 || base.rfind("https:", 0) == 0);
  FUZZ_CHECK(base.back() != '/');
  return 0;
}
