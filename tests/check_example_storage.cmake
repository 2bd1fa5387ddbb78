# Runs the example storage host over the fixture folder and checks that every
# file it should report is there, with the left-out counts.
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} ${PROG} ${DIR} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "example exited with ${rc}:\n${out}${err}")
endif()
foreach(line
    "1 Movies/The.Matrix.1999.mkv_10 tt0133093\n"
    "4 Other/Unknown.mkv_5 \n"
    "left out: 0 (unreadable 0), empty files: 1\n")
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing line '${line}' in:\n${out}${err}")
  endif()
endforeach()
string(REGEX MATCHALL "\n[0-9] " results "\n${out}")
list(LENGTH results n)
if(NOT n EQUAL 2)
  message(FATAL_ERROR "expected 2 results, got ${n}:\n${out}")
endif()
