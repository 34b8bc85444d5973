// The https leg of httpCall, one per platform (httpclient_https_${VESK_OS}.cpp): Beast with
// OpenSSL on Linux, the system's WinHTTP on Windows, so that servers are checked against the
// Windows certificate store.
#pragma once

#include "shell/httpclient.h"

namespace vesk::detail {

// The answer, or the text of what went wrong (without the "<Method> \"<url>\": " prefix); `url` is
// the parsed form of call.url, its scheme "https".
Result<HttpReply> httpsCall(const HttpCall& call, const ParsedURL& url);

}  // namespace vesk::detail
