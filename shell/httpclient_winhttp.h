// The https leg of httpCall in the Windows build: WinHTTP, checked against the Windows
// certificate store. Chosen in CMake (VESK_HTTPS_WINHTTP); http stays on Beast.
#pragma once

#include <string>

#include "shell/httpclient.h"

namespace vesk::detail {

// `errorPrefix` starts every error text, as httpCall's do.
Result<HttpReply> winHttpsCall(const HttpCall& call, const ParsedURL& url, const std::string& errorPrefix);

}  // namespace vesk::detail
