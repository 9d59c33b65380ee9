quillmar_add_test(NAME core_log_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp LIBS quillmar_core)
