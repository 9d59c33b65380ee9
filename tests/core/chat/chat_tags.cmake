quillmar_add_test(NAME core_chat_tags_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_tags_test.cpp LIBS quillmar_core)
