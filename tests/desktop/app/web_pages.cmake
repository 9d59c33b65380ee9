# The real front end in the application's web views on an X server and a session bus of the
# test's own.
pkg_check_modules(QUILLMAR_WEB_PAGES_TEST_X11 REQUIRED IMPORTED_TARGET x11 xext xtst gtk+-3.0)
quillmar_add_test(NAME desktop_web_pages_x11_test LABEL x11 TIMEOUT 180
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_pages_x11_test.cpp
                  LIBS quillmar_desktop PkgConfig::QUILLMAR_WEB_PAGES_TEST_X11)
set_tests_properties(desktop_web_pages_x11_test PROPERTIES ENVIRONMENT
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${CMAKE_SOURCE_DIR}/tests/desktop/ubsan-webkit.supp;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/desktop/lsan-webkit.supp;NO_AT_BRIDGE=1")
# The pages when their web process is killed: loaded again, or left with a native dialog.
pkg_check_modules(QUILLMAR_WEB_PROCESS_TEST_X11 REQUIRED IMPORTED_TARGET x11 xtst gtk+-3.0 webkit2gtk-4.1)
quillmar_add_test(NAME desktop_web_process_x11_test LABEL x11 TIMEOUT 300
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_process_x11_test.cpp
                  LIBS quillmar_desktop quillmar_test_window PkgConfig::QUILLMAR_WEB_PROCESS_TEST_X11)
set_tests_properties(desktop_web_process_x11_test PROPERTIES ENVIRONMENT
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${CMAKE_SOURCE_DIR}/tests/desktop/ubsan-webkit.supp;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/desktop/lsan-webkit.supp;NO_AT_BRIDGE=1")
