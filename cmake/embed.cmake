# Turns files under web/ into a generated C++ source: one byte array per file plus a table
# the asset tree reads. The binaries read no files at run time.
set(VESK_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_run.cmake)

function(vesk_embed target)
  cmake_parse_arguments(E "" "" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_assets.cpp)
  set(abs)
  foreach(f IN LISTS E_FILES)
    list(APPEND abs ${PROJECT_SOURCE_DIR}/${f})
  endforeach()
  string(REPLACE ";" "|" files_arg "${E_FILES}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} "-DFILES=${files_arg}" -DOUT=${out}
            -P ${VESK_EMBED_SCRIPT}
    DEPENDS ${abs} ${VESK_EMBED_SCRIPT}
    COMMENT "Embedding web assets for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
