// What the web view gives back while its window is hidden and takes up again when the window is
// shown. A runtime too old for a step (no ICoreWebView2_3 or ICoreWebView2_19) skips that step;
// everything runs on the window's thread.
#pragma once

#include "cmd/client/desktop/windows/webview2_com.h"

namespace vesk::client {

// Hidden: the view stops painting, is suspended and asks for little memory. Either pointer may be
// null (no engine yet): then there is nothing to do.
void restView(wv2::CoreWebView2Controller* controller, wv2::CoreWebView2* view);
// Shown: normal memory, resumed, painting again.
void wakeView(wv2::CoreWebView2Controller* controller, wv2::CoreWebView2* view);

}  // namespace vesk::client
