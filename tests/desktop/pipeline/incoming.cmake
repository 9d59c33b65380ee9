quillmar_add_test(NAME desktop_incoming_test LABEL integration
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/incoming_test.cpp LIBS quillmar_desktop)
