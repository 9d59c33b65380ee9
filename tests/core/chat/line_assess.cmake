quillmar_add_test(NAME core_line_assess_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/line_assess_test.cpp LIBS quillmar_core)
