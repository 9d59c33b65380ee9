quillmar_add_test(NAME core_color_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/color_test.cpp LIBS quillmar_core)
