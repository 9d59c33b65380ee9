# The include-loop check of scripts/test.sh, on small trees of its own.
add_test(NAME include_loops_test
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/include_loops_test.py ${CMAKE_SOURCE_DIR}/scripts/include_loops.py)
set_tests_properties(include_loops_test PROPERTIES LABELS unit TIMEOUT 60)

# The end of what a script started (scripts/processes.sh) kills only what still carries its mark.
add_test(NAME processes_test
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/processes_test.sh ${CMAKE_SOURCE_DIR}/scripts/processes.sh)
set_tests_properties(processes_test PROPERTIES LABELS unit TIMEOUT 60)
