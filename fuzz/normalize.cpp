// normalizeServer over any typed text: a base address with a scheme and no trailing slash; and
// the login split off it: its shown form masks the password for good (splitting the shown form
// again gives the same form, the same user, and a password that is only the mask or nothing).
#include <string>

#include "cmd/client/server_link.h"
#include "fuzz/check.h"
#include "shell/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string typed(reinterpret_cast<const char*>(data), size);
  std::string base = vesk::client::normalizeServer(typed);
  FUZZ_CHECK(base.rfind("http:", 0) == 0 || base.rfind("https:", 0) == 0);
  FUZZ_CHECK(base.back() != '/');

  auto split = vesk::splitLogin(base);
  if (!split) return 0;
  auto again = vesk::splitLogin(split->shown);
  FUZZ_CHECK(again && again->shown == split->shown);
  FUZZ_CHECK(again->login.has_value() == split->login.has_value());
  if (again->login) {
    FUZZ_CHECK(again->login->user == split->login->user);
    FUZZ_CHECK(again->login->password.empty() || again->login->password == vesk::kMaskedPassword);
  }
  return 0;
}
