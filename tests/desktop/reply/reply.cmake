pkg_check_modules(QUILLMAR_COMMANDS_TEST_X11 REQUIRED IMPORTED_TARGET x11 xtst gtk+-3.0)

# Replies typed into a window that behaves like the game's chat, the chat-box and composer
# hotkeys, on an X server of the test's own with a fake provider on 127.0.0.1.
quillmar_add_test(NAME desktop_reply_x11_test LABEL x11 TIMEOUT 240
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reply_x11_test.cpp
                  LIBS quillmar_desktop quillmar_test_window PkgConfig::QUILLMAR_COMMANDS_TEST_X11)
set_tests_properties(desktop_reply_x11_test PROPERTIES ENVIRONMENT
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${CMAKE_SOURCE_DIR}/tests/desktop/ubsan-webkit.supp;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/desktop/lsan-webkit.supp;NO_AT_BRIDGE=1")

quillmar_add_test(NAME desktop_reply_test LABEL integration
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reply_test.cpp LIBS quillmar_desktop)
