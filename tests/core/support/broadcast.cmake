quillmar_add_test(NAME core_broadcast_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/broadcast_test.cpp LIBS quillmar_core)
