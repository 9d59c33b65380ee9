quillmar_add_test(NAME core_trie_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/trie_test.cpp LIBS quillmar_core)
