quillmar_add_test(NAME core_thread_test LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_test.cpp LIBS quillmar_core)
