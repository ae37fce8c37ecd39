# Read by ctest after a test program's discovered tests: gives each test
# named in test_limits (pairs of name and seconds) its own time limit, so a
# test caught in an endless loop fails under its own name in seconds. Tests
# not named keep the limit set where they are discovered. discovered lists
# the program's tests; names no longer among them are passed over.
list(LENGTH test_limits _count)
math(EXPR _last "${_count} - 1")
foreach(_i RANGE 0 ${_last} 2)
  math(EXPR _j "${_i} + 1")
  list(GET test_limits ${_i} _name)
  list(GET test_limits ${_j} _seconds)
  list(FIND discovered "${_name}" _at)
  if(_at GREATER -1)
    set_tests_properties("${_name}" PROPERTIES TIMEOUT ${_seconds})
  endif()
endforeach()
