quillmar_add_test(NAME core_detect_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/detect_test.cpp LIBS quillmar_core)
