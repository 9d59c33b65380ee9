quillmar_add_test(NAME desktop_app_test LABEL integration
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_test.cpp LIBS quillmar_desktop)

# The program itself, run as a child process under Xvfb with a session bus of its own.
pkg_check_modules(QUILLMAR_APP_TEST_X11 REQUIRED IMPORTED_TARGET x11 gio-2.0)
quillmar_add_test(NAME desktop_app_x11_test LABEL x11 TIMEOUT 900
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_x11_test.cpp LIBS quillmar_test_window PkgConfig::QUILLMAR_APP_TEST_X11)
add_dependencies(desktop_app_x11_test quillmar)
target_compile_definitions(desktop_app_x11_test PRIVATE QUILLMAR_BINARY="$<TARGET_FILE:quillmar>")
