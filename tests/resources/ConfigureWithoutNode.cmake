# Configures the source tree with Node.js stand-ins that cannot build the
# editor page, and checks what configuration says.
#   cmake -DSOURCE_DIR=<source tree> -DDIR=<scratch folder> -DGENERATOR=<generator> -P ConfigureWithoutNode.cmake
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})

# A Node.js 18, older than package.json's engines allow.
file(WRITE ${DIR}/node18 "#!/bin/sh\necho v18.19.0\n")
file(CHMOD ${DIR}/node18 PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# configure(<name> <node> <what the line says, or "" where configuration goes through> <more arguments>...)
function(configure name node expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${DIR}/${name} -G ${GENERATOR}
            -DPENTAMOR_NODE_EXECUTABLE=${node} -DPENTAMOR_BUILD_TESTS=OFF -DPENTAMOR_BUILD_BENCH=OFF ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(output "${out}${err}")
  if(NOT expected STREQUAL "")
    if(result EQUAL 0)
      message(FATAL_ERROR "${name}: configuration went through:\n${output}")
    endif()
    # The one line: what was found, and both ways on.
    string(REGEX MATCHALL "[^\n]*needs Node.js 20 or newer[^\n]*" lines "${err}")
    list(LENGTH lines count)
    if(NOT count EQUAL 1)
      message(FATAL_ERROR "${name}: no one line about Node.js:\n${output}")
    endif()
    foreach(part IN ITEMS "${expected}" "run scripts/setup.sh" "-DPENTAMOR_EDITOR_PAGE=OFF")
      string(FIND "${lines}" "${part}" at)
      if(at LESS 0)
        message(FATAL_ERROR "${name}: the line does not say \"${part}\":\n${lines}")
      endif()
    endforeach()
  elseif(NOT result EQUAL 0)
    message(FATAL_ERROR "${name}: configuration failed:\n${output}")
  endif()
endfunction()

configure(too-old ${DIR}/node18 "found Node.js 18.19.0 at ${DIR}/node18")
configure(not-running ${DIR}/no-such-node "${DIR}/no-such-node does not run")
configure(page-off ${DIR}/node18 "" -DPENTAMOR_EDITOR_PAGE=OFF)
