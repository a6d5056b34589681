# The module exports exactly one dynamic symbol, clap_entry.
#   cmake -DNM=<nm> -DMODULE=<Pentamor.clap> -P ExportedSymbols.cmake
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}: ${errors}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; a version node of the version script is an
  # absolute symbol (type A) and exports nothing.
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
    if(NOT CMAKE_MATCH_1 STREQUAL "A")
      list(APPEND names "${CMAKE_MATCH_2}")
    endif()
  endif()
endforeach()

if(NOT names STREQUAL "clap_entry")
  message(FATAL_ERROR "${MODULE} must export only clap_entry; it exports: ${names}")
endif()
message(STATUS "${MODULE} exports only clap_entry")
