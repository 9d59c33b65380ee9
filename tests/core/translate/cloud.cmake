quillmar_add_test(NAME core_cloud_test LABEL integration TSAN
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud_test.cpp LIBS quillmar_core)
