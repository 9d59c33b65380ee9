quillmar_add_test(NAME core_clients_test LABEL integration TSAN
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clients_test.cpp LIBS quillmar_core)
