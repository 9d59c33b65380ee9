# The Qwen region probe against loopback regions and a private keyring.
quillmar_add_test(NAME desktop_keys_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keys_test.cpp LIBS quillmar_desktop)
set_tests_properties(desktop_keys_test PROPERTIES ENVIRONMENT
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/win/lsan-glib.supp")
# A keyring left locked: sign-out and the Qwen probe, in a program of their own.
pkg_check_modules(QUILLMAR_TEST_DESKTOP_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
quillmar_add_test(NAME desktop_locked_keyring_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/locked_keyring_test.cpp
  LIBS quillmar_desktop PkgConfig::QUILLMAR_TEST_DESKTOP_LIBSECRET)
set_tests_properties(desktop_locked_keyring_test PROPERTIES ENVIRONMENT
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/win/lsan-glib.supp")
