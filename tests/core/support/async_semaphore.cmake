quillmar_add_test(NAME core_async_semaphore_test LABEL integration TSAN
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/async_semaphore_test.cpp LIBS quillmar_core)
