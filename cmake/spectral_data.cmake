# Built-in spectral data generated at build time from data/: the TSIS-1
# solar spectrum, the HITRAN line tables and the continuum tables.  Included after korvex_rt and
# cmake/generated_sources.cmake.
set(_solar_src ${CMAKE_CURRENT_SOURCE_DIR}/data/solar/tsis1_hsrs_v2_0.1nm_202-2730nm.txt)
korvex_generate(TARGET korvex_rt SCRIPT scripts/gen_solar_table.py
  OUTPUTS solar_tsis_table.cpp
  INPUTS ${_solar_src}
  ARGS ${_solar_src} @OUT_DIR@/solar_tsis_table.cpp)

file(GLOB _line_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/data/hitran/*.par)
set(_line_meta ${CMAKE_CURRENT_SOURCE_DIR}/data/hitran/tips/isotopologues_hapi.txt
               ${CMAKE_CURRENT_SOURCE_DIR}/data/hitran/tips/TIPS2021_partition_sums_mol1-7.txt)
korvex_generate(TARGET korvex_rt SCRIPT scripts/gen_line_tables.py
  OUTPUTS line_tables.cpp
  INPUTS ${_line_meta} ${_line_files}
  ARGS @OUT_DIR@/line_tables.cpp ${_line_meta} ${_line_files})

# The water-vapour continuum and the collision-induced absorption of O2 and
# N2 (data/continuum holds the netCDF originals and the text tables written
# from them by scripts/extract_continua.py).
set(_cont_dir ${CMAKE_CURRENT_SOURCE_DIR}/data/continuum)
set(_cont_inputs ${_cont_dir}/mt_ckd_4.3_h2o.csv ${_cont_dir}/mt_ckd_3.5_o2_inf1.csv
                 ${_cont_dir}/mt_ckd_3.5_o2_inf3.csv ${_cont_dir}/mt_ckd_3.5_xn2.csv
                 ${CMAKE_CURRENT_SOURCE_DIR}/data/cia/O2-O2_HITRAN_7450-29837cm-1.cia)
korvex_generate(TARGET korvex_rt SCRIPT scripts/gen_continuum_tables.py
  OUTPUTS continuum_tables.cpp
  INPUTS ${_cont_inputs}
  ARGS @OUT_DIR@/continuum_tables.cpp ${_cont_inputs})

# Global annual means of CO2, CH4 and N2O, the trace gases' default amounts.
set(_trace_src ${CMAKE_CURRENT_SOURCE_DIR}/data/trace_gases/global_means.csv)
korvex_generate(TARGET korvex_rt SCRIPT scripts/gen_trace_gas_table.py
  OUTPUTS trace_gas_table.cpp
  INPUTS ${_trace_src}
  ARGS ${_trace_src} @OUT_DIR@/trace_gas_table.cpp)
