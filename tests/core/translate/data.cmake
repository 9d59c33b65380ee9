quillmar_add_test(NAME core_data_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_test.cpp LIBS quillmar_core)
