# Preprocesses two one-line sources with a library's include path (INCLUDE_PATH, "|"-separated):
# including OWN_HEADER must succeed, including HEADER_ABOVE must fail because it is not found.
string(REPLACE "|" ";" include_path "${INCLUDE_PATH}")
set(flags -std=c++20 -E -o /dev/null)
foreach(folder IN LISTS include_path)
  list(APPEND flags -I${folder})
endforeach()
file(MAKE_DIRECTORY ${SCRATCH})

file(WRITE ${SCRATCH}/own.cpp "#include \"${OWN_HEADER}\"\n")
execute_process(COMMAND ${COMPILER} ${flags} ${SCRATCH}/own.cpp RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OWN_HEADER} should be reachable:\n${errors}")
endif()

file(WRITE ${SCRATCH}/above.cpp "#include \"${HEADER_ABOVE}\"\n")
execute_process(COMMAND ${COMPILER} ${flags} ${SCRATCH}/above.cpp RESULT_VARIABLE status ERROR_VARIABLE errors)
if(status EQUAL 0)
  message(FATAL_ERROR "${HEADER_ABOVE} is reachable from a lower layer")
endif()
if(NOT errors MATCHES "${HEADER_ABOVE}: No such file or directory")
  message(FATAL_ERROR "${HEADER_ABOVE} failed for another reason than not being found:\n${errors}")
endif()
message(STATUS "${OWN_HEADER} found, ${HEADER_ABOVE} not")
