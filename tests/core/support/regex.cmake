quillmar_add_test(NAME core_regex_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/regex_test.cpp LIBS quillmar_core)
