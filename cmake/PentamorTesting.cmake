# pentamor_add_test(<name> SOURCES <files...> LIBS <targets...> [THREADING] [LABELS <labels...>])
#
# Adds one GoogleTest executable and registers its tests with CTest.
# THREADING marks a test of cross-thread code: it is labelled "threading" and
# belongs to the `threading_tests` target that the ThreadSanitizer build runs.
include(GoogleTest)

function(pentamor_add_test name)
  cmake_parse_arguments(ARG "THREADING" "" "SOURCES;LIBS;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  set(labels ${ARG_LABELS})
  if(ARG_THREADING)
    list(APPEND labels threading)
    set_property(GLOBAL APPEND PROPERTY PENTAMOR_THREADING_TESTS ${name})
  endif()
  set(properties TIMEOUT 600)
  if(labels)
    list(APPEND properties LABELS "${labels}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

function(pentamor_finish_tests)
  get_property(tests GLOBAL PROPERTY PENTAMOR_THREADING_TESTS)
  add_custom_target(threading_tests)
  if(tests)
    add_dependencies(threading_tests ${tests})
  endif()
endfunction()
