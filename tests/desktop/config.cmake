quillmar_add_test(NAME desktop_config_test LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp LIBS quillmar_desktop)
