# The reaction to gateway failures and the consent gate, with a private keyring for sign-out.
quillmar_add_test(NAME desktop_cloud_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud_test.cpp LIBS quillmar_desktop)
set_tests_properties(desktop_cloud_test PROPERTIES ENVIRONMENT
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/win/lsan-glib.supp")
