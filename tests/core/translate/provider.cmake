quillmar_add_test(NAME core_provider_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_test.cpp LIBS quillmar_core)
