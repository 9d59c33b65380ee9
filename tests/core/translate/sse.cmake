quillmar_add_test(NAME core_sse_test LABEL unit TSAN
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sse_test.cpp LIBS quillmar_core)
