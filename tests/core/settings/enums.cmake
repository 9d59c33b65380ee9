quillmar_add_test(NAME core_enums_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/enums_test.cpp LIBS quillmar_core)
