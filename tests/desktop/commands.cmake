quillmar_add_test(NAME desktop_commands_test LABEL integration
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp LIBS quillmar_desktop)
