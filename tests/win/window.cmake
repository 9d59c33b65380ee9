quillmar_add_test(NAME win_window_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp ${CMAKE_CURRENT_LIST_DIR}/input_test.cpp
  LIBS quillmar_win)

# The finder and key input against windows of another client on an X server of the test's own.
pkg_check_modules(QUILLMAR_WIN_TEST_X11 REQUIRED IMPORTED_TARGET x11 xtst)
quillmar_add_test(NAME win_window_x11_test LABEL x11 TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_x11_test.cpp ${CMAKE_CURRENT_LIST_DIR}/input_x11_test.cpp
  LIBS quillmar_win quillmar_test_window PkgConfig::QUILLMAR_WIN_TEST_X11)
