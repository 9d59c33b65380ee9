quillmar_add_test(NAME core_phrases_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/phrases_test.cpp LIBS quillmar_core)
