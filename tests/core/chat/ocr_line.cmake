quillmar_add_test(NAME core_ocr_line_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocr_line_test.cpp LIBS quillmar_core)
