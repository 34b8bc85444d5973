// The user a Windows process runs as, shared by the folder checks and the TCP owner look-ups.
#pragma once

#include <windows.h>

#include <vector>

namespace vesk::os {

// The user SID of a process's token, empty when it cannot be read.
std::vector<unsigned char> processUserSid(HANDLE process);

}  // namespace vesk::os
