quillmar_add_test(NAME desktop_hotkeys_test LABEL unit
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hotkeys_test.cpp LIBS quillmar_desktop)
