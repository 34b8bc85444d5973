#include "shell/os/program.h"

#include <windows.h>
#include <shellapi.h>

#include "shell/utf16.h"

namespace vesk::os {

std::vector<std::string> commandLine(int argc, char** argv) {
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wargv) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(toUTF8(wargv[i]));
  LocalFree(wargv);
  return out;
}

void limitHeap() {}  // the Windows heap needs no such setting

void exitNow(int code) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(code);
}

std::string hostName() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) return {};
  buf.resize(n);
  return toUTF8(buf);
}

bool isWindows() { return true; }

}  // namespace vesk::os
