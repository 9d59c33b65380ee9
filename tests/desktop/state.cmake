quillmar_add_test(NAME desktop_state_test LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_test.cpp LIBS quillmar_desktop)
quillmar_add_test(NAME desktop_events_test LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/events_test.cpp LIBS quillmar_desktop)
quillmar_add_test(NAME desktop_metrics_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_test.cpp LIBS quillmar_desktop)
quillmar_add_test(NAME desktop_state_translator_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_translator_test.cpp LIBS quillmar_desktop)
set_tests_properties(desktop_state_translator_test PROPERTIES ENVIRONMENT
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/win/lsan-glib.supp")
quillmar_add_test(NAME desktop_blocking_test LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/blocking_test.cpp LIBS quillmar_desktop)
