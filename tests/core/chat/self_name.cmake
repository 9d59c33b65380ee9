quillmar_add_test(NAME core_self_name_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/self_name_test.cpp LIBS quillmar_core)
