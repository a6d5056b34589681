# `cmake --install` into a system-style prefix puts the module at
# <prefix>/lib/clap/<module name>, where Linux hosts look for CLAP plug-ins.
#   cmake -DBUILD_DIR=<build> -DPREFIX=<empty folder> -DMODULE_NAME=Pentamor.clap -P InstallLayout.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${out}${err}")
endif()

set(installed ${PREFIX}/lib/clap/${MODULE_NAME})
if(NOT EXISTS ${installed})
  file(GLOB_RECURSE found RELATIVE ${PREFIX} ${PREFIX}/*)
  message(FATAL_ERROR "no ${installed} after the install; it installed: ${found}")
endif()
file(REMOVE_RECURSE ${PREFIX})
