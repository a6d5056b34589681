# Renders half a second at 8x in both WAV formats and checks the output.
foreach(format float32 pcm24)
  file(REMOVE ${OUT})
  execute_process(
    COMMAND ${RENDER} --output ${OUT} --factor 8 --seconds 0.5 --format ${format}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pentamor-render failed (${rc}): ${err}")
  endif()
  foreach(expected "waveformEvent +25 events" "distortionLevelEvent +6 events" "rmsDifferenceEvent +16 events"
                   "console +6 events" "truePeakEvent" "frame +959 " "Wrote ")
    if(NOT out MATCHES "${expected}")
      message(FATAL_ERROR "output lacks '${expected}':\n${out}")
    endif()
  endforeach()
  file(SIZE ${OUT} size)
  if(format STREQUAL "float32")
    set(expectedSize 192058)   # 58-byte header + 24000 frames x 8 bytes
  else()
    set(expectedSize 144044)   # 44-byte header + 24000 frames x 6 bytes
  endif()
  if(NOT size EQUAL expectedSize)
    message(FATAL_ERROR "${format}: ${OUT} has ${size} bytes, expected ${expectedSize}")
  endif()
  file(READ ${OUT} head LIMIT 4 HEX)
  if(NOT head STREQUAL "52494646")
    message(FATAL_ERROR "${OUT} is not a RIFF file")
  endif()
endforeach()
