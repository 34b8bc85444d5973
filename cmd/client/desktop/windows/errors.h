// Win32 error codes in words, for the tray's failure texts. Windows only.
#pragma once

#include <windows.h>

#include <string>

namespace vesk::client::win32 {

// The system's text for a last-error code: in US English where the system has one, else in
// its own language, without trailing CR/LF; "winapi error #N" where it has none.
std::string errorText(DWORD code);

}  // namespace vesk::client::win32
