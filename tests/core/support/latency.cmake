quillmar_add_test(NAME core_latency_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/latency_test.cpp LIBS quillmar_core)
