quillmar_add_test(NAME core_chat_parse_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_parse_test.cpp LIBS quillmar_core)
