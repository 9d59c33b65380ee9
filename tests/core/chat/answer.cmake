quillmar_add_test(NAME core_answer_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/answer_test.cpp LIBS quillmar_core)
