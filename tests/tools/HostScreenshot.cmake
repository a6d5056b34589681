# Runs pentamor-host --screenshot under an X server and checks the PNG file:
# a PNG signature and the editor's size, 400 x 320.
#   cmake -DHOST=<pentamor-host> -DSHOT=<png path> -P HostScreenshot.cmake
file(REMOVE ${SHOT})
execute_process(COMMAND ${HOST} --screenshot ${SHOT} --seconds 1.5 --gain 12
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pentamor-host --screenshot: exit status ${rc}\nstdout: ${out}\nstderr: ${err}")
endif()
if(NOT out MATCHES "Wrote .* \\(400 x 320 pixels\\)")
  message(FATAL_ERROR "pentamor-host --screenshot: unexpected output:\n${out}")
endif()
file(READ ${SHOT} header LIMIT 24 HEX)
string(SUBSTRING "${header}" 0 16 signature)
string(SUBSTRING "${header}" 32 16 size)
if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT size STREQUAL "0000019000000140")
  message(FATAL_ERROR "${SHOT} is not a 400 x 320 PNG file (header ${header})")
endif()
