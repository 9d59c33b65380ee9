quillmar_add_test(NAME desktop_update_test LABEL integration
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp LIBS quillmar_desktop)
