#include "shell/os/paths.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <vector>

#include "shell/os/env_windows.h"
#include "shell/os/program.h"
#include "shell/os/user_windows.h"
#include "shell/utf16.h"

namespace vesk::os {

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

// True when an allowing entry of the folder's DACL lets someone other than us or the system's
// own accounts add, remove or re-permission what is in it. No DACL at all lets everyone.
bool othersMayWrite(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(toUTF16(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS)
    return true;
  std::vector<unsigned char> us = processUserSid(GetCurrentProcess());
  std::vector<std::vector<unsigned char>> trusted = {us};
  for (WELL_KNOWN_SID_TYPE t : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (CreateWellKnownSid(t, nullptr, sid.data(), &size)) trusted.emplace_back(sid.begin(), sid.begin() + size);
  }
  PSID installer = nullptr;
  if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer)) {
    auto* p = static_cast<unsigned char*>(installer);
    trusted.emplace_back(p, p + GetLengthSid(installer));
    LocalFree(installer);
  }
  const ACCESS_MASK writes = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                             WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  bool others = dacl == nullptr || us.empty();
  for (DWORD i = 0; !others && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* head = static_cast<ACE_HEADER*>(ace);
    // Entries that only pass on to what is made inside count when that is made, not here.
    if (head->AceType != ACCESS_ALLOWED_ACE_TYPE || (head->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!(allowed->Mask & writes)) continue;
    auto* sid = reinterpret_cast<unsigned char*>(&allowed->SidStart);
    std::vector<unsigned char> who(sid, sid + GetLengthSid(sid));
    others = std::find(trusted.begin(), trusted.end(), who) == trusted.end();
  }
  LocalFree(sd);
  return others;
}

}  // namespace

std::string userCacheDir() { return environmentVariable(L"LocalAppData"); }

std::string userConfigDir() { return environmentVariable(L"AppData"); }

std::vector<std::string> systemConfigDirs() {
  std::string data = environmentVariable(L"ProgramData");
  if (data.empty()) return {};
  return {data};
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string t = toUTF8(std::wstring(buf, n));
  while (t.size() > 3 && isSep(t.back())) t.pop_back();
  return t;
}

// The plain name: the temporary folder is the user's own here (under the user's profile, open to
// that user, SYSTEM and administrators only), not a folder shared by every user as on Linux.
std::string tempCacheFolder() { return joinPath(tempDir(), "VESK-Shell"); }

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (isSep(a.back())) return a + b;
  return a + "\\" + b;
}

std::string dirName(const std::string& path) {
  auto slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return {};
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
}

// A drive path (C:\...) or a UNC path (\\server\...): never taken from the current folder or drive.
bool isAbsolutePath(const std::string& p) {
  char drive = static_cast<char>(p.empty() ? 0 : p[0] | 0x20);
  if (p.size() >= 3 && drive >= 'a' && drive <= 'z' && p[1] == ':' && isSep(p[2])) return true;
  return p.size() >= 2 && isSep(p[0]) && isSep(p[1]);
}

std::string absolutePath(const std::string& path) {
  std::wstring in = toUTF16(path.empty() ? std::string(".") : path);
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetFullPathNameW(in.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return {};
    if (n < buf.size()) return toUTF8(buf.substr(0, n));
    buf.resize(n);
  }
}

std::string executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return toUTF8(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

std::string startPath() {
  std::vector<std::string> args = commandLine(0, nullptr);
  return args.empty() ? std::string() : args[0];
}

std::string workingDir() {
  // The folder may change between the size query and the read; try again when it grew.
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD need = GetCurrentDirectoryW(0, nullptr);
    if (need == 0) return {};
    std::wstring buf(need, L'\0');
    DWORD n = GetCurrentDirectoryW(need, buf.data());
    if (n == 0) return {};
    if (n < need) {
      buf.resize(n);
      return toUTF8(buf);
    }
  }
  return {};
}

bool exists(const std::string& path) { return GetFileAttributesW(toUTF16(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool isDirectory(const std::string& path) {
  DWORD a = GetFileAttributesW(toUTF16(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

Status makeDirs(const std::string& path) {
  if (path.empty()) return failure("no folder named");
  if (isDirectory(path)) return {};
  std::string parent = dirName(path);
  // A parent that cannot be made shows in this folder's own failure.
  if (!parent.empty() && parent != path && !isDirectory(parent)) (void)makeDirs(parent);
  if (CreateDirectoryW(toUTF16(path).c_str(), nullptr) || isDirectory(path)) return {};
  return failure(path + ": cannot be made a folder");
}

Status makePrivateDir(const std::string& path) {
  if (Status made = makeDirs(path); !made) return made;
  // A junction or link would lead the log somewhere else.
  DWORD a = GetFileAttributesW(toUTF16(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT))
    return failure(path + ": not a folder");
  if (othersMayWrite(path)) return failure(path + ": not ours alone");
  return {};
}

}  // namespace vesk::os
