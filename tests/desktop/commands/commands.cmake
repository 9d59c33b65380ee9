quillmar_add_test(NAME desktop_commands_test LABEL integration
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp LIBS quillmar_desktop)

# The window commands and saved settings against windows, key grabs and XTest presses on an
# X server of the test's own.
pkg_check_modules(QUILLMAR_COMMANDS_TEST_X11 REQUIRED IMPORTED_TARGET x11 xtst gtk+-3.0)
quillmar_add_test(NAME desktop_commands_settings_x11_test LABEL x11 TIMEOUT 180
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_settings_x11_test.cpp
                  LIBS quillmar_desktop quillmar_test_window PkgConfig::QUILLMAR_COMMANDS_TEST_X11)
set_tests_properties(desktop_commands_settings_x11_test PROPERTIES ENVIRONMENT
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${CMAKE_SOURCE_DIR}/tests/desktop/ubsan-webkit.supp;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/desktop/lsan-webkit.supp;NO_AT_BRIDGE=1")

# Saves, starts, stops and the overlay's and the tray's settings steps asked for on the GTK
# thread of the running application on a slow disk, and the end of the program with some of
# them still queued.
pkg_check_modules(QUILLMAR_COMMANDS_ORDER_X11 REQUIRED IMPORTED_TARGET x11 xtst gtk+-3.0 webkit2gtk-4.1)
quillmar_add_test(NAME desktop_commands_order_x11_test LABEL x11 TIMEOUT 300
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_order_x11_test.cpp
                  LIBS quillmar_desktop quillmar_test_window PkgConfig::QUILLMAR_COMMANDS_ORDER_X11)
set_tests_properties(desktop_commands_order_x11_test PROPERTIES ENVIRONMENT
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${CMAKE_SOURCE_DIR}/tests/desktop/ubsan-webkit.supp;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/desktop/lsan-webkit.supp;NO_AT_BRIDGE=1")
