quillmar_add_test(NAME core_text_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp LIBS quillmar_core)
