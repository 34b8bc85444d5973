# The Windows executables: graphical subsystem (no console), the icon resources of vesk.rc and,
# for the client, its manifest.
set(VESK_ICO_TO_RC ${CMAKE_CURRENT_LIST_DIR}/ico_to_rc.cmake)
set(VESK_RC ${CMAKE_CURRENT_LIST_DIR}/vesk.rc)
set(VESK_ICO ${CMAKE_CURRENT_LIST_DIR}/vesk.ico)

# MANIFEST <file>: an application manifest for that program alone, as its resource RT_MANIFEST
# (24) 1, US English like the icons. Debian's MinGW-w64 links no manifest of its own (it has no
# default-manifest.o), so this is the image's only one.
function(vesk_windows_executable target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "MANIFEST" "")
  set(data ${CMAKE_CURRENT_BINARY_DIR}/vesk_icon_data.rc)
  add_custom_command(
    OUTPUT ${data}
    COMMAND ${CMAKE_COMMAND} -DICO=${VESK_ICO} -DOUT=${data} -DGROUP_ID=1 -DFIRST_ID=2 -P ${VESK_ICO_TO_RC}
    DEPENDS ${VESK_ICO} ${VESK_ICO_TO_RC}
    COMMENT "Icon resources for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${VESK_RC})
  set_source_files_properties(${VESK_RC} PROPERTIES
    OBJECT_DEPENDS ${data}
    INCLUDE_DIRECTORIES ${CMAKE_CURRENT_BINARY_DIR})
  if(arg_MANIFEST)
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_manifest.rc)
    file(WRITE ${rc} "LANGUAGE 0x09, 0x01\n1 24 \"${arg_MANIFEST}\"\n")
    target_sources(${target} PRIVATE ${rc})
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${arg_MANIFEST})
  endif()
  # -mwindows: the GUI subsystem; MinGW's start-up code still calls main.
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE TRUE)
endfunction()
