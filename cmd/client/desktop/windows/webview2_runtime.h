// Where this machine's WebView2 runtime is: its registration (machine-wide, then per-user, in the
// registry's 32-bit view, as the runtime's own installer writes it), then the two fixed install
// folders on drive C:.
#pragma once

#include <string>

namespace vesk::client {

// The runtime library to load, "" when no usable runtime is installed.
std::string findWebView2Runtime();

}  // namespace vesk::client
