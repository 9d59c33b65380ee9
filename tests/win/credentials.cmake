pkg_check_modules(QUILLMAR_TEST_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
quillmar_add_test(NAME win_credentials_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/credentials_test.cpp
  LIBS quillmar_win PkgConfig::QUILLMAR_TEST_LIBSECRET)
set_tests_properties(win_credentials_test PROPERTIES ENVIRONMENT
  "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan-glib.supp")
quillmar_add_test(NAME win_credentials_no_service_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/credentials_no_service_test.cpp LIBS quillmar_win)
set_tests_properties(win_credentials_no_service_test PROPERTIES ENVIRONMENT
  "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan-glib.supp")
quillmar_add_test(NAME win_credentials_locked_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/credentials_locked_test.cpp
  LIBS quillmar_win PkgConfig::QUILLMAR_TEST_LIBSECRET)
set_tests_properties(win_credentials_locked_test PROPERTIES ENVIRONMENT
  "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan-glib.supp")
