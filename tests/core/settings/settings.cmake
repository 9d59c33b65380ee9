quillmar_add_test(NAME core_settings_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp LIBS quillmar_core)
