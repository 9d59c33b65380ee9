quillmar_add_test(NAME core_provider_kinds_test LABEL integration
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_kinds_test.cpp LIBS quillmar_core)
