quillmar_add_test(NAME core_provider_error_test LABEL unit TSAN
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_error_test.cpp LIBS quillmar_core)
