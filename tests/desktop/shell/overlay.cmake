quillmar_add_test(NAME desktop_overlay_test LABEL unit
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_test.cpp LIBS quillmar_desktop)

# Real windows on an X server of the test's own: the overlay's window requests, the
# overlay's and the composer's pixels over a game under no compositing manager, xcompmgr and
# picom (the window's shape read through the X Shape extension, and the window's own picture
# within it), and over a focused full-screen game under each window manager. GTK, WebKitGTK
# and the libraries below them keep memory until the process ends, and JavaScriptCore trips
# the vptr check.
pkg_check_modules(QUILLMAR_OVERLAY_TEST_X11 REQUIRED IMPORTED_TARGET x11 xext xtst gtk+-3.0)
foreach(name IN ITEMS overlay overlay_shape overlay_fullscreen window_shape)
  quillmar_add_test(NAME desktop_${name}_x11_test LABEL x11 TIMEOUT 180
                    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}_x11_test.cpp
                    LIBS quillmar_desktop quillmar_test_window PkgConfig::QUILLMAR_OVERLAY_TEST_X11)
  set_tests_properties(desktop_${name}_x11_test PROPERTIES ENVIRONMENT
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${CMAKE_SOURCE_DIR}/tests/desktop/ubsan-webkit.supp;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/desktop/lsan-webkit.supp;NO_AT_BRIDGE=1")
endforeach()
# Seven web-view starts, three of them with each compositing manager.
set_tests_properties(desktop_overlay_shape_x11_test PROPERTIES TIMEOUT 400)
# Six window managers, a restart under one and 20 s of a dock and a window kept on top.
set_tests_properties(desktop_overlay_fullscreen_x11_test PROPERTIES TIMEOUT 400)
