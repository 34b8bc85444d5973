/*
 * Reads and replaces small files through Win32 handles. A read checks the opened handle, then
 * collects its bytes under a size bound; a replacement is written and flushed under a temporary
 * name, closed, and moved over the target. A failed write or move deletes the temporary file.
 */
#include <windows.h>

#include "shell/os/files.h"
#include "shell/utf16.h"

namespace vesk::os {

Result<std::optional<std::string>> readSmallFile(const std::string& path, std::size_t limit) {
  // The reparse flag opens a link itself, not its target, so the attribute check below can refuse
  // it.
  HANDLE h = CreateFileW(toUTF16(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // A missing parent folder counts as a missing file too.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return failure(path + ": cannot be opened (error " + std::to_string(e) + ")");
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    CloseHandle(h);
    return failure(path + ": not a regular file");
  }
  std::string out;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      CloseHandle(h);
      return failure(path + ": cannot be read");
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > limit) {
      CloseHandle(h);
      return failure(path + ": larger than " + std::to_string(limit) + " bytes");
    }
  }
  CloseHandle(h);
  return std::optional<std::string>(std::move(out));
}

Status replaceFileContent(const std::string& path, const std::string& content) {
  auto made = tempPathBeside(path);
  if (!made) return failure(made.error());
  const std::string& temp = *made;
  // In the user's own profile folder, whose inherited access is the user's (and SYSTEM's and
  // administrators').
  HANDLE h = CreateFileW(toUTF16(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure(temp + ": cannot be made");
  DWORD done = 0;
  bool ok = WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &done, nullptr) && done == content.size() &&
            FlushFileBuffers(h);
  // Closed before the move: the handle shares nothing, so the rename would fail while it is open.
  CloseHandle(h);
  // Write-through makes the call return only once the move has reached the disk.
  if (ok) ok = MoveFileExW(toUTF16(temp).c_str(), toUTF16(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) {
    DeleteFileW(toUTF16(temp).c_str());
    return failure(path + ": cannot be written");
  }
  return {};
}

}  // namespace vesk::os
