# The include-loop check of scripts/test.sh, on small trees of its own.
add_test(NAME include_loops_test
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/include_loops_test.py ${CMAKE_SOURCE_DIR}/scripts/include_loops.py)
set_tests_properties(include_loops_test PROPERTIES LABELS unit TIMEOUT 60)
