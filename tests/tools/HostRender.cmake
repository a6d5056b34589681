# Renders through the plug-in with parameter events, a timed change and the
# settings that travel through a state load, saves the state, renders again
# from that state and saves it again: the two states are byte-identical and
# hold what was set; the WAV files have the expected size.
#   cmake -DHOST=<pentamor-host> -DDIR=<scratch folder> -P HostRender.cmake
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})

function(run_host)
  execute_process(COMMAND ${HOST} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pentamor-host ${ARGN} failed (${rc}):\n${out}\n${err}")
  endif()
  if(NOT err STREQUAL "")
    message(FATAL_ERROR "pentamor-host ${ARGN} wrote to standard error:\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run_host(--seconds 0.5 --block-size 100 --gain 12 --knee -6 --output -1.5 --at 0.25 knee=-12 --at 0.4 bypass=on
         --oversampling 4 --diff --compensation --out ${DIR}/first.wav --save-state ${DIR}/first.json)
foreach(expected "Pentamor 0.1 by Halvoren" "in blocks of 100 frames" "input .* dBFS .* dBTP" "output .* dBFS .* dBTP"
                 "Rendered 24000 frames in .*x real time" "rendered 100%" "Wrote .*first.wav \\(2 channels, 32-bit float\\)")
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "the output lacks '${expected}':\n${out}")
  endif()
endforeach()

file(SIZE ${DIR}/first.wav size)
if(NOT size EQUAL 192058)   # 58-byte header + 24000 frames x 8 bytes
  message(FATAL_ERROR "first.wav has ${size} bytes, expected 192058")
endif()

file(READ ${DIR}/first.json first)
foreach(expected "\"oversampling\", *\"value\": *4" "\"diff\"" "\"gainCompensation\"" "\"inputGainParam\", *\"value\": *12"
                 "\"kneeParam\", *\"value\": *-12" "\"bypass\"")
  if(NOT first MATCHES "${expected}")
    message(FATAL_ERROR "the saved state lacks '${expected}': ${first}")
  endif()
endforeach()
if(first MATCHES "\n")
  message(FATAL_ERROR "the saved state is not one line: ${first}")
endif()

run_host(--seconds 0.5 --format pcm24 --load-state ${DIR}/first.json --out ${DIR}/second.wav --save-state ${DIR}/second.json)
file(READ ${DIR}/second.json second)
if(NOT first STREQUAL second)
  message(FATAL_ERROR "the state changed on its way through a render:\n${first}\n${second}")
endif()

file(SIZE ${DIR}/second.wav size)
if(NOT size EQUAL 144044)   # 44-byte header + 24000 frames x 6 bytes
  message(FATAL_ERROR "second.wav has ${size} bytes, expected 144044")
endif()

# An input file (the first output, 24-bit) renders at its own rate.
run_host(--in ${DIR}/second.wav --out ${DIR}/third.wav --bypass)
if(NOT out MATCHES "Rendering 0.50 s of .*second.wav at 48000 Hz")
  message(FATAL_ERROR "the input file was not rendered:\n${out}")
endif()
file(REMOVE_RECURSE ${DIR})
