#include "cmd/server/nvml.h"

namespace vesk::server {

std::vector<std::string> nvmlLibraryCandidates() { return {"libnvidia-ml.so.1"}; }

bool loadFailureTransient(std::string_view text, unsigned long) {
  // The Linux loader gives only words: strerror's, in the C locale the programs run in.
  for (std::string_view passing : {"Too many open files", "Cannot allocate memory", "Resource temporarily unavailable"})
    if (text.find(passing) != std::string_view::npos) return true;
  return false;
}

}  // namespace vesk::server
