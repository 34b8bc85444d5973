# The frame's secret store on its own (secret_store_tool.cpp over shell/os/secret_store_windows.cpp),
# cross-built beside the other helpers for secret_store.test.mjs.
set(secret_store_tool ${helpers}/vesk-secretstore.exe)
set(secret_store_sources
  ${CMAKE_CURRENT_SOURCE_DIR}/secret_store_tool.cpp
  ${PROJECT_SOURCE_DIR}/shell/os/secret_store_windows.cpp
  ${PROJECT_SOURCE_DIR}/shell/utf16.cpp
  ${PROJECT_SOURCE_DIR}/shell/utf8.cpp)
add_custom_command(
  OUTPUT ${secret_store_tool}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${helpers}
  COMMAND ${MINGW_CXX} -std=c++20 -O2 -Wall -Wextra -static -I${PROJECT_SOURCE_DIR} -o ${secret_store_tool}
          ${secret_store_sources} -ladvapi32
  DEPENDS ${secret_store_sources} ${PROJECT_SOURCE_DIR}/shell/os/secret_store.h
  COMMENT "Cross-building the Windows secret store tool"
  VERBATIM)
add_custom_target(windows_test_secret_store ALL DEPENDS ${secret_store_tool})
