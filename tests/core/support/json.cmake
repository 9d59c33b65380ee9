quillmar_add_test(NAME core_json_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_test.cpp LIBS quillmar_core)
