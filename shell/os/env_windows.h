// An environment variable read through the UTF-16 environment, shared by the Windows path and
// program look-ups.
#pragma once

#include <windows.h>

#include <string>

#include "shell/utf16.h"

namespace vesk::os {

// "" when it is unset or empty.
inline std::string environmentVariable(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  n = ::GetEnvironmentVariableW(name, buf.data(), n);
  buf.resize(n);
  return toUTF8(buf);
}

}  // namespace vesk::os
