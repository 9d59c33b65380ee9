quillmar_add_test(NAME desktop_shell_test LABEL unit
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp LIBS quillmar_desktop)

# Real windows and web views under Xvfb. GTK, WebKitGTK and the libraries below them keep
# memory until the process ends, and JavaScriptCore trips the vptr check (see the files).
pkg_check_modules(QUILLMAR_TEST_X11 REQUIRED IMPORTED_TARGET x11 xtst gtk+-3.0 webkit2gtk-4.1)
set(QUILLMAR_WEBKIT_TEST_ENV
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${CMAKE_SOURCE_DIR}/tests/desktop/ubsan-webkit.supp"
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/desktop/lsan-webkit.supp")
quillmar_embed_folder(NAME shell_test_pages FOLDER ${CMAKE_SOURCE_DIR}/tests/fixtures/shell_pages)
foreach(name IN ITEMS windows bridge replies input_method input_method_context page_menu)
  quillmar_add_test(NAME desktop_shell_${name}_test LABEL x11 TIMEOUT 120
                    SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_${name}_x11_test.cpp
                    LIBS quillmar_desktop quillmar_embedded_shell_test_pages PkgConfig::QUILLMAR_TEST_X11)
  set_tests_properties(desktop_shell_${name}_test PROPERTIES ENVIRONMENT "${QUILLMAR_WEBKIT_TEST_ENV}")
endforeach()
# Thousands of page calls, and a wait past the web engine's idle time.
set_tests_properties(desktop_shell_replies_test PROPERTIES TIMEOUT 300)
