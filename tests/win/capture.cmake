quillmar_add_test(NAME win_capture_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp LIBS quillmar_win)

# Capture of windows of another client on an X server of the test's own (Composite on).
quillmar_add_test(NAME win_capture_x11_test LABEL x11 TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_x11_test.cpp
  LIBS quillmar_win quillmar_test_window)

# The process-wide X error handler beside the toolkit's error traps.
pkg_check_modules(QUILLMAR_X11_ERRORS_TEST IMPORTED_TARGET REQUIRED x11 gtk+-3.0)
quillmar_add_test(NAME win_x11_errors_test LABEL x11 TIMEOUT 60
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11_errors_test.cpp
  LIBS quillmar_win quillmar_test_window PkgConfig::QUILLMAR_X11_ERRORS_TEST)
