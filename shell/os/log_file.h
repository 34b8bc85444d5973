// The log file underneath shell/log: opened for appending as the process's standard error,
// renamed aside while open, written whole (log_file_linux.cpp, log_file_windows.cpp). A file is
// the OS's own handle as an integer; -1 stands for the standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/result.h"

namespace vesk::os {

// Opens a log file for appending (never through a planted link on Linux; shared with readers and
// other writers on Windows) and makes it the process's standard error, so that what libraries
// write there lands in it too.
Result<std::intptr_t> openLogFile(const std::string& path);
// The size of an open file; 0 when it cannot be read.
std::uint64_t fileSize(std::intptr_t file);
// Renames `from` to `to`, replacing what is there (a link there is replaced, never followed). On
// Windows it works on an open log file as long as every other opener shares it for deletion.
Status replaceFile(const std::string& from, const std::string& to);
// Writes all of text to an open file (-1: the standard error), stopping at the first failure:
// a log line that cannot be written has nowhere else to go.
void writeFully(std::intptr_t file, std::string_view text);
void closeFile(std::intptr_t file);

}  // namespace vesk::os
