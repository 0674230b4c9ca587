# A module's resource script, compiled by the platform's resource compiler (rc_table.py) into the
# resource table the platform loads in place of a PE resource section. The script and the files and
# headers it names are the one source: the table is made again whenever any of them changes.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KESTRAVO_RC_TABLE ${CMAKE_CURRENT_LIST_DIR}/rc_table.py CACHE INTERNAL "the platform's resource compiler")
set(KESTRAVO_RC_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "the interpreter that runs it")

function(kestravo_resources target script)
  get_filename_component(script ${script} ABSOLUTE)
  get_filename_component(base ${script} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${base}_rc.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${KESTRAVO_RC_PYTHON} ${KESTRAVO_RC_TABLE} --include ${PROJECT_SOURCE_DIR}/platform/include
            -o ${out} --depfile ${out}.d ${script}
    DEPENDS ${script} ${KESTRAVO_RC_TABLE}
    DEPFILE ${out}.d
    COMMENT "Resource table of ${base}.rc"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
