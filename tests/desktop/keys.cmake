# The Qwen region probe against loopback regions and a private keyring.
quillmar_add_test(NAME desktop_keys_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keys_test.cpp LIBS quillmar_desktop)
set_tests_properties(desktop_keys_test PROPERTIES ENVIRONMENT
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/win/lsan-glib.supp")
