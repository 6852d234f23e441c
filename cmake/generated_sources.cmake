# Sources generated at build time from the data under data/.
#
#   korvex_generate(TARGET <lib> SCRIPT <scripts/x.py> OUTPUTS <names...>
#                   [INPUTS <files...>] [ARGS <args...>])
#
# runs `python3 <script> <args...>` so that it writes OUTPUTS (names inside
# ${CMAKE_BINARY_DIR}/generated/<lib>) and adds them to <lib>.  The step
# reruns when the script, the shared scripts/codegen.py or any INPUTS file
# changes.  In ARGS, @OUT_DIR@ stands for the output directory.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(korvex_generate)
  cmake_parse_arguments(G "" "TARGET;SCRIPT" "OUTPUTS;INPUTS;ARGS" ${ARGN})
  set(_dir ${CMAKE_BINARY_DIR}/generated/${G_TARGET})
  file(MAKE_DIRECTORY ${_dir})
  set(_outputs)
  foreach(_o ${G_OUTPUTS})
    list(APPEND _outputs ${_dir}/${_o})
  endforeach()
  string(REPLACE "@OUT_DIR@" "${_dir}" _args "${G_ARGS}")
  get_filename_component(_name ${G_SCRIPT} NAME)
  add_custom_command(
    OUTPUT ${_outputs}
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/${G_SCRIPT} ${_args}
    DEPENDS ${CMAKE_SOURCE_DIR}/${G_SCRIPT} ${CMAKE_SOURCE_DIR}/scripts/codegen.py ${G_INPUTS}
    COMMENT "Generating sources with ${_name}"
    VERBATIM)
  target_sources(${G_TARGET} PRIVATE ${_outputs})
endfunction()
