quillmar_add_test(NAME core_http_test LABEL integration TSAN
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp LIBS quillmar_core)
