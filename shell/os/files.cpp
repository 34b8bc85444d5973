/*
 * Builds the random-tagged temporary name under which replaceFileContent writes before renaming.
 */
#include "shell/os/files.h"

#include "shell/os/random.h"

namespace vesk::os {

Result<std::string> tempPathBeside(const std::string& path) {
  unsigned char tag[6];
  if (auto r = randomBytes(tag, sizeof tag); !r) return failure(r.error());
  std::string temp = path + ".tmp-";
  for (unsigned char c : tag) {
    // High half first: byte 0x3f becomes "3f".
    temp += "0123456789abcdef"[c >> 4];
    temp += "0123456789abcdef"[c & 15];
  }
  return temp;
}

}  // namespace vesk::os
