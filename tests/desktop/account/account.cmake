quillmar_add_test(NAME desktop_account_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_test.cpp LIBS quillmar_desktop)
set_tests_properties(desktop_account_test PROPERTIES ENVIRONMENT
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/win/lsan-glib.supp")
