# `cmake --install` puts the module where Linux hosts look for CLAP plug-ins,
# by the prefix given to the install itself: <prefix>/lib/clap/<module name>
# for a system-style prefix, ~/.clap/<module name> for a prefix under the
# home folder (HOME is a scratch folder here), and a folder named by
# PENTAMOR_CLAP_INSTALL_DIR when one is given.
#   cmake -DBUILD_DIR=<build> -DPREFIX=<scratch folder> -DMODULE_NAME=Pentamor.clap -P InstallLayout.cmake

# install_into(<prefix> <expected file> [<cmake arguments>...]) with HOME=${home}: the
# module must be there, and nowhere else ({expected_relative} below PREFIX).
function(install_into prefix expected)
  file(REMOVE_RECURSE ${PREFIX})
  file(MAKE_DIRECTORY ${home})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env HOME=${home}
                          ${CMAKE_COMMAND} ${ARGN} -DCMAKE_INSTALL_PREFIX=${prefix} -P ${BUILD_DIR}/cmake_install.cmake
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "installing into ${prefix} failed: ${out}${err}")
  endif()
  file(GLOB_RECURSE found RELATIVE ${PREFIX} ${PREFIX}/${MODULE_NAME})
  if(NOT EXISTS ${expected} OR NOT found STREQUAL "${expected_relative}")
    message(FATAL_ERROR "installing into ${prefix} with HOME=${home}: expected ${expected}; it installed: ${found}")
  endif()
endfunction()

set(home ${PREFIX}/home)

# A system-style prefix, outside the home folder.
set(expected_relative system/lib/clap/${MODULE_NAME})
install_into(${PREFIX}/system ${PREFIX}/${expected_relative})

# The command a user types: `cmake --install build --prefix ~/.local`.
file(REMOVE_RECURSE ${PREFIX})
file(MAKE_DIRECTORY ${home})
execute_process(COMMAND ${CMAKE_COMMAND} -E env HOME=${home} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${home}/.local
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT EXISTS ${home}/.clap/${MODULE_NAME} OR EXISTS ${home}/.local/lib/clap/${MODULE_NAME})
  file(GLOB_RECURSE found RELATIVE ${PREFIX} ${PREFIX}/*)
  message(FATAL_ERROR "cmake --install --prefix ~/.local: expected ~/.clap/${MODULE_NAME}; it installed: ${found} ${out}${err}")
endif()

# Prefixes under the home folder, the home folder itself, and one that only
# begins with the same letters.
set(expected_relative home/.clap/${MODULE_NAME})
install_into(${home}/.local ${PREFIX}/${expected_relative})
install_into(${home} ${PREFIX}/${expected_relative})
set(expected_relative home-other/lib/clap/${MODULE_NAME})
install_into(${home}-other ${PREFIX}/${expected_relative})

# An explicit folder, relative to the prefix, then absolute.
set(expected_relative home/.local/plugins/${MODULE_NAME})
install_into(${home}/.local ${PREFIX}/${expected_relative} -DPENTAMOR_CLAP_INSTALL_DIR=plugins)
set(expected_relative elsewhere/${MODULE_NAME})
install_into(${home}/.local ${PREFIX}/${expected_relative} -DPENTAMOR_CLAP_INSTALL_DIR=${PREFIX}/elsewhere)

file(REMOVE_RECURSE ${PREFIX})
