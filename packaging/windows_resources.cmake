# The Windows executables: graphical subsystem (no console) and the icon resources of vesk.rc.
set(VESK_ICO_TO_RC ${CMAKE_CURRENT_LIST_DIR}/ico_to_rc.cmake)
set(VESK_RC ${CMAKE_CURRENT_LIST_DIR}/vesk.rc)
set(VESK_ICO ${CMAKE_CURRENT_LIST_DIR}/vesk.ico)

function(vesk_windows_executable target)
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
  # -mwindows: the GUI subsystem; MinGW's start-up code still calls main.
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE TRUE)
endfunction()
