quillmar_add_test(NAME core_lang_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/lang_test.cpp LIBS quillmar_core)
