# Built-in spectral data generated at build time from data/: the TSIS-1
# solar spectrum and the HITRAN line tables.  Included after korvex_rt.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_gen_dir ${CMAKE_BINARY_DIR}/generated/rt)
file(MAKE_DIRECTORY ${_gen_dir})

set(_solar_src ${CMAKE_CURRENT_SOURCE_DIR}/data/solar/tsis1_hsrs_v2_0.1nm_202-2730nm.txt)
add_custom_command(
  OUTPUT ${_gen_dir}/solar_tsis_table.cpp
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/scripts/gen_solar_table.py
          ${_solar_src} ${_gen_dir}/solar_tsis_table.cpp
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/scripts/gen_solar_table.py ${_solar_src}
  COMMENT "Generating the TSIS solar table"
  VERBATIM)
target_sources(korvex_rt PRIVATE ${_gen_dir}/solar_tsis_table.cpp)

file(GLOB _line_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/data/hitran/*.par)
set(_line_meta ${CMAKE_CURRENT_SOURCE_DIR}/data/hitran/tips/isotopologues_hapi.txt
               ${CMAKE_CURRENT_SOURCE_DIR}/data/hitran/tips/TIPS2021_partition_sums_mol1-7.txt)
add_custom_command(
  OUTPUT ${_gen_dir}/line_tables.cpp
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/scripts/gen_line_tables.py
          ${_gen_dir}/line_tables.cpp ${_line_meta} ${_line_files}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/scripts/gen_line_tables.py ${_line_meta} ${_line_files}
  COMMENT "Generating the HITRAN line tables"
  VERBATIM)
target_sources(korvex_rt PRIVATE ${_gen_dir}/line_tables.cpp)
