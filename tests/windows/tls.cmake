# The https tests' tool that puts a test certificate authority into the Wine prefix's root store
# and takes it out again (certstore.cpp), cross-built beside the other helpers.
set(certstore ${helpers}/vesk-certstore.exe)
add_custom_command(
  OUTPUT ${certstore}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${helpers}
  COMMAND ${MINGW_CXX} -std=c++20 -O2 -static -o ${certstore} ${CMAKE_CURRENT_SOURCE_DIR}/certstore.cpp -lcrypt32
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/certstore.cpp
  COMMENT "Cross-building the Windows certificate store tool"
  VERBATIM)
add_custom_target(windows_test_certstore ALL DEPENDS ${certstore})
