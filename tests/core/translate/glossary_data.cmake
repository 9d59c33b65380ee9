quillmar_add_test(NAME core_glossary_data_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/glossary_data_test.cpp LIBS quillmar_core)
