quillmar_add_test(NAME core_chat_patterns_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_patterns_test.cpp LIBS quillmar_core)
