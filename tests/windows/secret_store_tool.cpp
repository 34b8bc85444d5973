// The frame's secret store (shell/os/secret_store_windows.cpp) as a command, for the Wine tests.
// It runs the steps on its command line in order, printing one line for each:
//   store <key> <label> <secret>   "ok", or "error=<text>"
//   load <key>                     "found=1 secret=<hex>", "found=0", or "error=<text>"
//   remove <key>                   "ok", or "error=<text>"
// and exits 0 when every step succeeded, 1 when one failed, 2 on a step it does not know. Keys,
// labels and secrets are the hexadecimal of their UTF-8 bytes, so any text survives the trip
// through the Unix and Windows command lines. Several steps a run: Wine starts slowly.
#include <cstdio>
#include <string>

#include "shell/os/secret_store.h"

namespace {

std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

std::string toHex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0xF];
  }
  return hex;
}

// One step's line; false when it failed.
bool report(const vesk::Status& done) {
  if (!done) std::printf("error=%s\n", done.error().c_str());
  else std::printf("ok\n");
  return done.ok();
}

}  // namespace

int main(int argc, char** argv) {
  bool allOk = true;
  for (int i = 1; i < argc;) {
    const std::string step = argv[i];
    const int left = argc - i - 1;
    if (step == "store" && left >= 3) {
      allOk &= report(vesk::os::storeSecret(fromHex(argv[i + 1]), fromHex(argv[i + 2]), fromHex(argv[i + 3])));
      i += 4;
    } else if (step == "load" && left >= 1) {
      auto loaded = vesk::os::loadSecret(fromHex(argv[i + 1]));
      if (!loaded) {
        std::printf("error=%s\n", loaded.error().c_str());
        allOk = false;
      } else if (!*loaded) {
        std::printf("found=0\n");
      } else {
        std::printf("found=1 secret=%s\n", toHex(**loaded).c_str());
      }
      i += 2;
    } else if (step == "remove" && left >= 1) {
      allOk &= report(vesk::os::removeSecret(fromHex(argv[i + 1])));
      i += 2;
    } else {
      std::fprintf(stderr, "usage: vesk-secretstore (store <key> <label> <secret> | load <key> | remove <key>)...\n");
      return 2;
    }
  }
  return allOk ? 0 : 1;
}
