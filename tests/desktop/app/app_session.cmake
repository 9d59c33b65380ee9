quillmar_add_test(NAME desktop_app_session_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_session_test.cpp LIBS quillmar_desktop)
set_tests_properties(desktop_app_session_test PROPERTIES ENVIRONMENT
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/win/lsan-glib.supp")
