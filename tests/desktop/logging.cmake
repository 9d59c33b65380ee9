quillmar_add_test(NAME desktop_logging_test LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/logging_test.cpp LIBS quillmar_desktop)
