# Runs the asset embedding tool (TOOL) with ARGS into OUT and checks that
# every generated entry the main page loads is in the table, whatever the
# build settings in ARGS hold.
#   cmake -DTOOL=... -DOUT=... -DARGS=... -P embed_settings_check.cmake
execute_process(COMMAND ${TOOL} ${OUT} ${ARGS} RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the embedding tool failed (${status}): ${errors}")
endif()
file(READ ${OUT} table)
foreach(key /assets/links.js /assets/fonts.css /index.html /assets/main/frame.js)
  string(FIND "${table}" "{\"${key}\"," at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the table has no entry for ${key}")
  endif()
endforeach()
