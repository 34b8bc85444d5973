#include "shell/os/log_file.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "shell/utf16.h"

namespace vesk::os {

Result<std::intptr_t> openLogFile(const std::string& path) {
  // Shared for deletion too, so that the file can be renamed aside while we (and other instances)
  // hold it open.
  HANDLE h = CreateFileW(toUTF16(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure(path + ": cannot be opened");
  SetStdHandle(STD_ERROR_HANDLE, h);
  // The C runtime's standard error too, so library output reaches the file.
  HANDLE dup = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(dup), _O_WRONLY | _O_APPEND);
    if (fd >= 0 && _dup2(fd, 2) == 0) _close(fd);
  }
  return reinterpret_cast<std::intptr_t>(h);
}

std::uint64_t fileSize(std::intptr_t file) {
  LARGE_INTEGER size{};
  if (file == -1 || !GetFileSizeEx(reinterpret_cast<HANDLE>(file), &size)) return 0;
  return static_cast<std::uint64_t>(size.QuadPart);
}

Status replaceFile(const std::string& from, const std::string& to) {
  if (MoveFileExW(toUTF16(from).c_str(), toUTF16(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  return failure(from + ": cannot be renamed to " + to);
}

void writeFully(std::intptr_t file, std::string_view text) {
  HANDLE h = file != -1 ? reinterpret_cast<HANDLE>(file) : GetStdHandle(STD_ERROR_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  DWORD done = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

void closeFile(std::intptr_t file) {
  if (file != -1) CloseHandle(reinterpret_cast<HANDLE>(file));
}

}  // namespace vesk::os
