# The stand-in WebView2 runtime (webview2_standin.cpp), cross-built as EmbeddedBrowserWebView.dll
# beside the helpers; the tests copy it into a runtime folder of their Wine prefix.
set(webview2_standin ${helpers}/EmbeddedBrowserWebView.dll)
add_custom_command(
  OUTPUT ${webview2_standin}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${helpers}
  COMMAND ${MINGW_CXX} -std=c++20 -O2 -Wall -Wextra -shared -static -o ${webview2_standin}
          ${CMAKE_CURRENT_SOURCE_DIR}/webview2_standin.cpp -luser32 -lgdi32 -lole32
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/webview2_standin.cpp
  COMMENT "Cross-building the stand-in WebView2 runtime"
  VERBATIM)
add_custom_target(windows_webview2_standin ALL DEPENDS ${webview2_standin})
