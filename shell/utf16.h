// UTF-8 <-> UTF-16 at the Windows boundary, and the command-line quoting of CreateProcess.
#pragma once

#include <string>
#include <vector>

namespace vesk {

// Unpaired surrogates become U+FFFD, and so does each byte of ill-formed UTF-8.
std::wstring toUTF16(const std::string& s);
std::u16string toUTF16u(const std::string& s);
std::string toUTF8(const std::wstring& w);
std::string toUTF8(const std::u16string& w);

// One argument by the standard Windows rules: quoted when it holds spaces, tabs or quotes (or
// is empty), with backslashes before a quote doubled.
std::string quoteArg(const std::string& arg);
// The whole command line: the program, then each argument, space-separated.
std::string quoteArgs(const std::string& program, const std::vector<std::string>& args);

}  // namespace vesk
