#include "cmd/server/nvml.h"

#include <cstdlib>

#include "shell/utf16.h"

namespace vesk::server {

std::vector<std::string> nvmlLibraryCandidates() {
  // The driver puts it in the system folder; older drivers only beside nvidia-smi.exe.
  std::vector<std::string> names{"nvml.dll"};
  if (const wchar_t* programFiles = ::_wgetenv(L"ProgramFiles"); programFiles && *programFiles)
    names.push_back(toUTF8(std::wstring(programFiles)) + "\\NVIDIA Corporation\\NVSMI\\nvml.dll");
  return names;
}

bool loadFailureTransient(std::string_view, unsigned long code) {
  // ERROR_TOO_MANY_OPEN_FILES, ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY, ERROR_NO_SYSTEM_RESOURCES,
  // ERROR_COMMITMENT_LIMIT; a missing module or procedure stays missing.
  return code == 4 || code == 8 || code == 14 || code == 1450 || code == 1455;
}

}  // namespace vesk::server
