quillmar_add_test(NAME core_account_test LABEL unit
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_test.cpp LIBS quillmar_core)
