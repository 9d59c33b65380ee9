quillmar_add_test(NAME core_cache_test LABEL unit
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cache_test.cpp LIBS quillmar_core)
