# The editor page (ui.js), built from resources/ui-src/ by Node.js and
# embedded in the plug-in.
#
# With PENTAMOR_EDITOR_PAGE on (the default) configuration needs Node.js of
# the version package.json's "engines" asks for, and npm; without them it
# stops with one line that says what to do. Off, the plug-in embeds a
# placeholder page and the tests that need the page are skipped.
#
#   pentamor_add_editor_page(<output file> <work folder>)
#
# adds the build step that writes the page to <output file>: it installs the
# locked npm packages into the source tree's node_modules/ when they are
# missing, then runs the page build with its intermediate files in <work
# folder>. The step depends on the page's sources, so an edited component
# rebuilds the page and everything that embeds it.

if(NOT PENTAMOR_EDITOR_PAGE)
  message(STATUS "Editor page: off (PENTAMOR_EDITOR_PAGE=OFF); the plug-in embeds a placeholder")
  return()
endif()

file(READ ${PROJECT_SOURCE_DIR}/package.json pentamor_package_json)
string(JSON pentamor_node_range ERROR_VARIABLE json_error GET "${pentamor_package_json}" engines node)
if(json_error OR NOT pentamor_node_range MATCHES "^>= *([0-9]+(\\.[0-9]+)*)$")
  message(FATAL_ERROR "package.json: \"engines\": {\"node\"} should read \">=VERSION\" (it reads \"${pentamor_node_range}\")")
endif()
set(pentamor_node_minimum ${CMAKE_MATCH_1})

find_program(PENTAMOR_NODE_EXECUTABLE NAMES node nodejs DOC "Node.js, for building the editor page")
find_program(PENTAMOR_NPM_EXECUTABLE NAMES npm DOC "npm, for installing the editor page's packages")

set(found "")
if(PENTAMOR_NODE_EXECUTABLE)
  execute_process(COMMAND ${PENTAMOR_NODE_EXECUTABLE} --version
    OUTPUT_VARIABLE node_version OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE node_status ERROR_QUIET)
  string(REGEX REPLACE "^v" "" node_version "${node_version}")
  if(NOT node_status EQUAL 0 OR NOT node_version MATCHES "^[0-9]+(\\.[0-9]+)*$")
    set(found "${PENTAMOR_NODE_EXECUTABLE} does not run")
  elseif(node_version VERSION_LESS pentamor_node_minimum)
    set(found "found Node.js ${node_version} at ${PENTAMOR_NODE_EXECUTABLE}")
  endif()
else()
  set(found "found no Node.js")
endif()
if(found STREQUAL "" AND NOT PENTAMOR_NPM_EXECUTABLE)
  set(found "found no npm")
endif()

# The page build makes its icon font with Python's fontTools.
if(found STREQUAL "")
  set(fonttools_found FALSE)
  foreach(python IN ITEMS "$ENV{PYTHON}" /usr/bin/python3 python3)
    if(NOT python STREQUAL "")
      execute_process(COMMAND ${python} -c "import fontTools" RESULT_VARIABLE python_status OUTPUT_QUIET ERROR_QUIET)
      if(python_status EQUAL 0)
        set(fonttools_found TRUE)
        break()
      endif()
    endif()
  endforeach()
  if(NOT fonttools_found)
    set(found "found no Python 3 with fontTools")
  endif()
endif()

if(NOT found STREQUAL "")
  # The leading blank keeps CMake from wrapping the line.
  message(FATAL_ERROR " The editor page needs Node.js ${pentamor_node_minimum} or newer with npm, and Python 3 with fontTools (${found}): run scripts/setup.sh to install them, or configure with -DPENTAMOR_EDITOR_PAGE=OFF to build the plug-in without its editor page.")
endif()
message(STATUS "Editor page: built with Node.js ${node_version} (${PENTAMOR_NODE_EXECUTABLE})")

function(pentamor_add_editor_page output work_dir)
  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/ui-src/*)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND}
            -DNODE=${PENTAMOR_NODE_EXECUTABLE}
            -DNPM=${PENTAMOR_NPM_EXECUTABLE}
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DOUTPUT=${output}
            -DWORK_DIR=${work_dir}
            -P ${PROJECT_SOURCE_DIR}/cmake/BuildEditorPage.cmake
    DEPENDS ${page_sources}
            ${PROJECT_SOURCE_DIR}/package.json
            ${PROJECT_SOURCE_DIR}/package-lock.json
            ${PROJECT_SOURCE_DIR}/cmake/BuildEditorPage.cmake
    COMMENT "Building the editor page (ui.js)"
    VERBATIM)
endfunction()
