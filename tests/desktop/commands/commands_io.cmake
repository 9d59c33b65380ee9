# The commands that look at the disk and the OCR test's pure parts; folders open through the
# fake desktop handler of tests/support.
quillmar_add_test(NAME desktop_commands_look_test LABEL integration
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_look_test.cpp LIBS quillmar_desktop)
set_tests_properties(desktop_commands_look_test PROPERTIES ENVIRONMENT
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/win/lsan-glib.supp")

# The game-window commands on a private X server with the real OCR models and Tesseract.
quillmar_add_test(NAME desktop_commands_x11_test LABEL x11
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_x11_test.cpp
                  LIBS quillmar_desktop quillmar_test_window quillmar_test_render opencv_imgcodecs)
target_compile_definitions(desktop_commands_x11_test PRIVATE QUILLMAR_MODELS_DIR="${QUILLMAR_MODELS_DIR}")
set_tests_properties(desktop_commands_x11_test PROPERTIES ENVIRONMENT
  "OMP_THREAD_LIMIT=1;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/win/lsan-glib.supp")

# The key, provider and glossary commands against a private gnome-keyring.
quillmar_add_test(NAME desktop_commands_keys_test LABEL integration
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_keys_test.cpp LIBS quillmar_desktop)
set_tests_properties(desktop_commands_keys_test PROPERTIES ENVIRONMENT
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/win/lsan-glib.supp")
