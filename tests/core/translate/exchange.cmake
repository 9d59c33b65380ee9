quillmar_add_test(NAME core_exchange_test LABEL integration
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/exchange_test.cpp LIBS quillmar_core)
