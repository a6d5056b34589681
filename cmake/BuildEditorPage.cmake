# Builds the editor page for one build folder. Run as a script by the build
# step that pentamor_add_editor_page (EditorPage.cmake) adds:
#
#   cmake -DNODE=<node> -DNPM=<npm> -DSOURCE_DIR=<source tree>
#         -DOUTPUT=<ui.js to write> -DWORK_DIR=<folder for intermediate files>
#         -P BuildEditorPage.cmake
#
# The npm packages live in the source tree (node_modules/, shared by every
# build folder and by `npm test`). They are installed with `npm ci`, exactly
# as package-lock.json records them, when they are missing or older than the
# lock file. Build folders of the same tree may build at the same time: a
# lock on a file under out/ keeps one build from installing the packages
# while another reads them. Everything the page build writes is in this
# build folder.

cmake_minimum_required(VERSION 3.25)

foreach(var NODE NPM SOURCE_DIR OUTPUT WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "BuildEditorPage.cmake: ${var} is not set")
  endif()
endforeach()

file(MAKE_DIRECTORY ${SOURCE_DIR}/out ${WORK_DIR})
# Held until this script ends (GUARD FILE crashes CMake 3.25 in script mode).
file(LOCK ${SOURCE_DIR}/out/node-packages.lock GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_status)
if(NOT lock_status STREQUAL "0")
  message(FATAL_ERROR "Cannot lock ${SOURCE_DIR}/out/node-packages.lock: ${lock_status}")
endif()

# npm ci leaves node_modules/.package-lock.json, a copy of what it installed.
set(installed ${SOURCE_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${SOURCE_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  message(STATUS "Installing the editor page's npm packages from package-lock.json (npm ci)")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE npm_status)
  if(NOT npm_status EQUAL 0)
    message(FATAL_ERROR "npm ci in ${SOURCE_DIR} failed (${npm_status}): the editor page's packages could not be installed")
  endif()
endif()

execute_process(COMMAND ${NODE} ${SOURCE_DIR}/resources/ui-src/build.mjs --output ${OUTPUT} --work-dir ${WORK_DIR}
  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE node_status)
if(NOT node_status EQUAL 0)
  message(FATAL_ERROR "Building the editor page failed (${node_status})")
endif()
