# pentamor_add_test(<name> SOURCES <files...> LIBS <targets...> [THREADING] [LABELS <labels...>] [PREFIX <text>])
#
# Adds one GoogleTest executable and registers its tests with CTest.
# THREADING marks a test of cross-thread code: it is labelled "threading" and
# belongs to the `threading_tests` target that the ThreadSanitizer build runs.
# PREFIX goes before every test's name in CTest (for one source file built
# into two executables).
include(GoogleTest)

function(pentamor_add_test name)
  cmake_parse_arguments(ARG "THREADING" "PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  set(labels ${ARG_LABELS})
  if(ARG_THREADING)
    list(APPEND labels threading)
    set_property(GLOBAL APPEND PROPERTY PENTAMOR_THREADING_TESTS ${name})
  endif()
  set(properties TIMEOUT 600)
  list(LENGTH labels label_count)
  if(label_count EQUAL 1)
    list(APPEND properties LABELS "${labels}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    TEST_PREFIX "${ARG_PREFIX}"
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
  # gtest_discover_tests splits a list value into separate property
  # arguments (all labels but the first would be lost): more than one label
  # is set by a script that CTest runs after the discovered tests are added.
  if(label_count GREATER 1)
    set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${label_script}
      "foreach(test IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\")\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  endif()
endfunction()

function(pentamor_finish_tests)
  get_property(tests GLOBAL PROPERTY PENTAMOR_THREADING_TESTS)
  add_custom_target(threading_tests)
  if(tests)
    add_dependencies(threading_tests ${tests})
  endif()
endfunction()

# pentamor_add_gui_test(<name> SOURCES <files...> LIBS <targets...> [NO_DISPLAY_FILTER <gtest filter>])
#
# Adds one GoogleTest executable whose tests need an X display: CTest runs the
# whole executable as one test under a private Xvfb server
# (cmake/run-under-xvfb.sh, Debian's xvfb-run), labelled "gui". Tests that
# check what happens without any display match NO_DISPLAY_FILTER: they are
# left out of that run and run again in a test of their own, with DISPLAY
# and WAYLAND_DISPLAY unset.
function(pentamor_add_gui_test name)
  cmake_parse_arguments(ARG "" "NO_DISPLAY_FILTER" "SOURCES;LIBS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  set(filter "*")
  if(ARG_NO_DISPLAY_FILTER)
    set(filter "-${ARG_NO_DISPLAY_FILTER}")
    add_test(NAME ${name}_without_display
      COMMAND env -u DISPLAY -u WAYLAND_DISPLAY $<TARGET_FILE:${name}> --gtest_filter=${ARG_NO_DISPLAY_FILTER})
    set_tests_properties(${name}_without_display PROPERTIES LABELS gui TIMEOUT 120)
  endif()
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/run-under-xvfb.sh $<TARGET_FILE:${name}> --gtest_filter=${filter})
  set_tests_properties(${name} PROPERTIES LABELS gui TIMEOUT 600)
endfunction()

# pentamor_test_uses_editor_page(<target>): tells a test executable whether
# this build makes the editor page (PENTAMOR_EDITOR_PAGE_BUILT 1 or 0), for
# tests/support/editor_page_check.h.
function(pentamor_test_uses_editor_page target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  if(PENTAMOR_EDITOR_PAGE)
    target_compile_definitions(${target} PRIVATE PENTAMOR_EDITOR_PAGE_BUILT=1)
  else()
    target_compile_definitions(${target} PRIVATE PENTAMOR_EDITOR_PAGE_BUILT=0)
  endif()
endfunction()
